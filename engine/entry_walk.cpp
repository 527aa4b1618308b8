// A wallet's entries listed (or the wallet checked) straight from its file,
// without opening it into memory (checked_walk.hpp): only the blocks that
// hold the records' heads and keys are decrypted. Nothing is handed on
// until the wallet is known whole, so a damaged one lists nothing, as
// opening refuses it.
#include <cstdint>
#include <vector>

#include "arguments.hpp"
#include "call_options.hpp"
#include "checked_walk.hpp"
#include "guarded.hpp"
#include "location.hpp"
#include "record_walk.hpp"
#include "secure_memory.hpp"

namespace kuvo {
namespace {

// The keys and value sizes the checking walk met, kept while they take
// little memory so that the entries need not be walked a second time.
class KeptEntries {
public:
    static constexpr size_t kMostBytes = size_t{8} << 20;

    // Keeps a record's key; false (and nothing kept from now on) once they
    // would take more than kMostBytes.
    bool keep(BodyWindow &window, const WalkedRecord &record, bool &failed) {
        if (overflowed_ ||
            bytes_.size() + record.key_size + (entries_.size() + 1) * sizeof(Entry) > kMostBytes) {
            overflowed_ = true;
            return false;
        }
        size_t at = bytes_.size();
        bytes_.resize(at + record.key_size);
        failed = !window.copy(record.key_at(), record.key_size, bytes_.data() + at);
        entries_.push_back({record.key_size, record.value_size});
        return !failed;
    }
    bool complete() const { return !overflowed_; }
    template <class Hand>
    void hand_on(Hand hand) const {
        size_t at = 0;
        for (const Entry &entry : entries_) {
            if (hand(bytes_.data() + at, entry.key_size, entry.value_size) != 0) return;
            at += entry.key_size;
        }
    }

private:
    struct Entry {
        uint32_t key_size, value_size;
    };
    WipedVector bytes_;  // the keys back to back
    std::vector<Entry> entries_;
    bool overflowed_ = false;
};

// The entries handed on: kept while the check meets them if they are few
// enough, else walked again.
class EntryWalk {
public:
    EntryWalk(wallet_entry_visitor visit, void *user_data) : visit_(visit), user_data_(user_data) {}

    Status meet(BodyWindow &window, const WalkedRecord &record) {
        bool failed = false;
        if (visit_ != nullptr && !kept_.keep(window, record, failed) && failed)
            return Status::failed(WALLET_FILE_OPEN_FAILED);
        return Status();
    }

    Status hand_on(const OpenedSource &source, BodyWindow &window) {
        if (visit_ == nullptr) return Status();
        if (kept_.complete()) {
            kept_.hand_on([&](const unsigned char *key, uint32_t key_size, uint32_t value_size) {
                return visit_(user_data_, key, key_size, value_size);
            });
            return Status();
        }
        // Too many keys to keep: the records, known whole now, are walked again.
        WipedVector key;
        bool stopped = false;
        Status status = walk_records(source, window, [&](const WalkedRecord &record) {
            if (stopped) return Status();
            key.resize(record.key_size);
            if (!window.copy(record.key_at(), record.key_size, key.data()))
                return Status::failed(WALLET_FILE_OPEN_FAILED);
            stopped = visit_(user_data_, key.data(), record.key_size, record.value_size) != 0;
            return Status();
        });
        return handed_on_unchanged(source, status);
    }

private:
    wallet_entry_visitor visit_;
    void *user_data_;
    KeptEntries kept_;
};

}  // namespace
}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_walk_entries(const char *password, size_t password_length, const char *wallet_name,
                        const char *application_name, wallet_entry_visitor visit, void *user_data) {
    return wallet_walk_entries_ex(password, password_length, wallet_name, application_name, visit,
                                  user_data, nullptr);
}

int wallet_walk_entries_ex(const char *password, size_t password_length, const char *wallet_name,
                           const char *application_name, wallet_entry_visitor visit,
                           void *user_data, const wallet_options *options) {
    CallOptions taken;
    if (!read_options(options, WALLET_TRUST_LEGACY, taken)) return WALLET_INVALID_ARGUMENT;
    const WalletPlace place{wallet_name, application_name, taken.path};
    if (!place.usable() || !password_to_read(password, password_length))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        return walk_checked(password, password_length, place, taken.flags, taken.progress,
                            [&] { return EntryWalk(visit, user_data); });
    });
}

}  // extern "C"
