// A wallet's entries listed (or the wallet checked) straight from its file,
// without opening it into memory: the whole file streams through the digest
// workers a few pieces at a time, to compare its tag, and the records are
// walked where they lie (record_walk.hpp), decrypting only the blocks that
// hold their heads and keys. Nothing is handed on until both agree that
// the wallet is whole, so a damaged one lists nothing, as opening refuses
// it; and memory stays a few pieces and a window, whatever the wallet's size.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "arguments.hpp"
#include "call_options.hpp"
#include "guarded.hpp"
#include "location.hpp"
#include "opened_source.hpp"
#include "piece_digests.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "record_walk.hpp"
#include "secure_memory.hpp"
#include "tag_check.hpp"
#include "trailer.hpp"
#include "tree_block_reading.hpp"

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

// One walk of the file as it was opened. `changed` tells that it was written
// over while this walk read it: nothing has been handed on then, and what
// was read tells nothing.
Status walk_once(const char *password, size_t password_length, const WalletPlace &place,
                 wallet_entry_visitor visit, void *user_data, unsigned flags, ProgressTarget target,
                 bool &changed) {
    OpenedSource source;
    Status status = open_wallet_source(source, place, password, password_length, flags,
                                       target.derivation);
    if (!status.ok()) return status;
    // The same span of the file as an opening tells.
    ProgressTeller progress(target, source.layout.has_trailer ? source.covered() - kPreambleSize
                                                              : source.layout.body_length);
    if (source.layout.has_trailer) status = check_tag(source, progress, target.told != nullptr);
    BodyWindow window(source);
    KeptEntries kept;
    if (status.ok()) {
        status = walk_records(source, window, [&](const WalkedRecord &record) {
            bool failed = false;
            if (visit != nullptr && !kept.keep(window, record, failed) && failed)
                return Status::failed(WALLET_FILE_OPEN_FAILED);
            return Status();
        });
    }
    // The tree's attributes are checked as an opening checks them.
    TreeAttributes attributes;
    if (status.ok()) status = read_tree_block(source, attributes);
    changed = !unchanged_since_opened(source);
    if (changed || !status.ok()) return status;
    // A file without a trailer is read by the walk.
    if (!progress.tell(progress.total())) return Status::failed(WALLET_CANCELLED, 0);
    if (visit == nullptr) return status;
    if (kept.complete()) {
        kept.hand_on([&](const unsigned char *key, uint32_t key_size, uint32_t value_size) {
            return visit(user_data, key, key_size, value_size);
        });
        return Status();
    }
    // Too many keys to keep: the records, known whole now, are walked again.
    WipedVector key;
    bool stopped = false;
    status = walk_records(source, window, [&](const WalkedRecord &record) {
        if (stopped) return Status();
        key.resize(record.key_size);
        if (!window.copy(record.key_at(), record.key_size, key.data()))
            return Status::failed(WALLET_FILE_OPEN_FAILED);
        stopped = visit(user_data, key.data(), record.key_size, record.value_size) != 0;
        return Status();
    });
    // Written over while handed on: what was handed on cannot be taken back,
    // but the walk does not say it went well.
    if (status.ok() && !unchanged_since_opened(source))
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    return status;
}

// A wallet written over while it was walked is walked again as it is now, a
// few times; one that never holds still is refused as a damaged one. The
// progress is told by the first walk alone, so that it never goes back.
Status walk_entries(const char *password, size_t password_length, const WalletPlace &place,
                    wallet_entry_visitor visit, void *user_data, unsigned flags,
                    ProgressTarget target) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        bool changed = false;
        Status status = walk_once(password, password_length, place, visit, user_data, flags,
                                  attempt == 1 ? target : ProgressTarget{}, changed);
        if (!changed) return status;
        if (attempt == kAttempts) return Status::failed(WALLET_DECRYPT_FAILED, 0);
    }
}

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
        return walk_entries(password, password_length, place, visit, user_data, taken.flags,
                            taken.progress);
    });
}

}  // extern "C"
