#include "save_plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "crypto.hpp"
#include "tree_items.hpp"
#include "tuning.hpp"

namespace kuvo {
namespace {

constexpr uint64_t kHead = 8;  // key size and value size, 4 bytes each
constexpr size_t kCompareRun = size_t{1} << 20;

// One entry as the changes see it: an old record they name, or one they add.
struct Entry {
    bool old;
    uint64_t index = 0;  // old: among the records
    WalkedRecord record{};
    WipedString key;  // as it is now
    bool alive = true;
    Change *change = nullptr;  // added: whose value it holds
    WipedString original;      // old: the key it was read with
};

// The part of a key after its last '/' (its NUL included), or nothing.
std::optional<WipedString> base_name(const WipedString &key) {
    const size_t slash = key.rfind('/');
    if (slash == WipedString::npos) return std::nullopt;
    return key.substr(slash + 1);
}

class Playthrough {
public:
    Playthrough(const OpenedSource *source, wallet_batch &batch) : source_(source), batch_(batch) {}

    Status run(SavePlan &plan) {
        Status status = walk();
        if (!status.ok()) return status;
        for (Change &change : batch_.changes) {
            status = play(change, plan);
            if (!status.ok()) return status;
        }
        summarise(plan);
        return Status();
    }

private:
    // The keys the changes name (and their base names, where they may
    // stand for them).
    void note_keys() {
        for (const Change &change : batch_.changes) {
            for (const WipedString *key : {&change.key, &change.new_key}) {
                if (key->empty()) continue;
                wanted_.insert(*key);
                if (auto base = base_name(*key);
                    base && (change.flags & WALLET_BASE_NAME_FALLBACK)) {
                    wanted_.insert(*base);
                    seek_path_keys_ = true;
                }
            }
        }
        for (const WipedString &key : wanted_) sizes_.insert(key.size());
    }

    // Every record head, as a listing walks them; the records whose keys
    // the changes name are kept.
    Status walk() {
        note_keys();
        if (source_ == nullptr) return Status();
        BodyWindow window(*source_);
        uint64_t index = 0;
        WipedString key;
        return walk_records(*source_, window, [&](const WalkedRecord &record) {
            const uint64_t at = index++;
            // Only a change that may fall back on a base name needs to know
            // whether any key is a path.
            bool failed = false;
            if (seek_path_keys_ && !path_keys_ &&
                window.contains(record.key_at(), record.key_size, '/', failed))
                path_keys_ = true;
            if (failed) return Status::failed(WALLET_FILE_OPEN_FAILED);
            if (!sizes_.contains(record.key_size)) return Status();
            key.resize(record.key_size);
            if (!window.copy(record.key_at(), record.key_size,
                             reinterpret_cast<unsigned char *>(key.data())))
                return Status::failed(WALLET_FILE_OPEN_FAILED);
            if (!wanted_.contains(key)) return Status();
            entries_.push_back(Entry{true, at, record, key, true, nullptr, key});
            holders_[key].insert(entries_.size() - 1);
            return Status();
        });
    }

    std::set<size_t> &held(const WipedString &key) { return holders_[key]; }

    // The key a change means: its own, or with WALLET_BASE_NAME_FALLBACK
    // its base name unless the key itself is held, and that only in a
    // wallet without path keys: in a wallet of trees a path names exactly
    // that entry.
    WipedString meant(const Change &change) {
        if ((change.flags & WALLET_BASE_NAME_FALLBACK) == 0 || !held(change.key).empty() ||
            path_keys_)
            return change.key;
        return base_name(change.key).value_or(change.key);
    }

    void kill(size_t entry) {
        Entry &e = entries_[entry];
        held(e.key).erase(entry);
        e.alive = false;
    }

    // A file item describes whatever entries hold its key: it goes with the
    // last of them.
    void forget_item_of(const WipedString &key, SavePlan &plan) {
        if (held(key).empty() &&
            plan.attributes.remove(TreeItem::Kind::kFile, std::string_view(key.data(), key.size())))
            plan.attributes_changed = true;
    }

    // A renamed entry keeps its item under the new key; an entry left with
    // the old key keeps it too.
    void carry_item(const WipedString &from, const WipedString &to, SavePlan &plan) {
        const std::string_view old_name(from.data(), from.size()), new_name(to.data(), to.size());
        const TreeItem *item = plan.attributes.find(TreeItem::Kind::kFile, old_name);
        if (item == nullptr) return;
        plan.attributes_changed = true;
        if (held(from).empty()) return plan.attributes.rename_file(old_name, new_name);
        TreeItem copy = *item;
        copy.name = std::string(new_name);
        plan.attributes.set(std::move(copy));
    }

    // Holds a key whose name contains a '/' from now on.
    void note_path_key(const WipedString &key) {
        if (key.find('/') != WipedString::npos) path_keys_ = true;
    }

    static Status set_item(Change &change, SavePlan &plan) {
        const TreeItem *held = plan.attributes.find(change.item.kind, change.item.name);
        if (held != nullptr && same_item(*held, change.item))
            return done(change, WALLET_CHANGE_UNCHANGED);
        TreeItem copy = change.item;
        plan.attributes.set(std::move(copy));
        plan.attributes_changed = true;
        return done(change, WALLET_CHANGE_DONE);
    }

    static Status remove_item(Change &change, SavePlan &plan) {
        if (!plan.attributes.remove(change.item.kind, change.item.name))
            return done(change, WALLET_CHANGE_MISSING);
        plan.attributes_changed = true;
        return done(change, WALLET_CHANGE_DONE);
    }

    Status play(Change &change, SavePlan &plan) {
        switch (change.kind) {
            case Change::Kind::kAdd: return add(change);
            case Change::Kind::kRemove: {
                const WipedString key = meant(change);
                std::set<size_t> &holders = held(key);
                if (holders.empty()) return done(change, WALLET_CHANGE_MISSING);
                kill(*holders.begin());
                forget_item_of(key, plan);
                return done(change, WALLET_CHANGE_DONE);
            }
            case Change::Kind::kRename: return rename(change, plan);
            case Change::Kind::kPassword:
                plan.password = &change;
                return done(change, WALLET_CHANGE_DONE);
            case Change::Kind::kSetItem: return set_item(change, plan);
            case Change::Kind::kRemoveItem: return remove_item(change, plan);
        }
        return Status();
    }

    static Status done(Change &change, int outcome) {
        change.outcome = outcome;
        return Status();
    }

    Status add(Change &change) {
        const WipedString key = (change.flags & WALLET_REPLACE) ? meant(change) : change.key;
        std::set<size_t> &holders = held(key);
        if ((change.flags & WALLET_NEW_KEY) && !holders.empty())
            return done(change, WALLET_CHANGE_HELD);
        if (change.flags & WALLET_REPLACE) {
            if (holders.size() == 1) {
                bool same = false;
                Status status = holds_same_bytes(entries_[*holders.begin()], change, same);
                if (!status.ok()) return status;
                if (same) return done(change, WALLET_CHANGE_UNCHANGED);
            }
            while (!holders.empty()) kill(*holders.begin());
        }
        entries_.push_back(Entry{false, 0, {}, key, true, &change, {}});
        holders.insert(entries_.size() - 1);
        note_path_key(key);
        return done(change, WALLET_CHANGE_DONE);
    }

    Status rename(Change &change, SavePlan &plan) {
        const WipedString from = meant(change);
        std::set<size_t> &holders = held(from);
        if (holders.empty()) return done(change, WALLET_CHANGE_MISSING);
        if (from == change.new_key) return done(change, WALLET_CHANGE_UNCHANGED);
        std::set<size_t> &targets = held(change.new_key);
        if (!targets.empty()) {
            if ((change.flags & WALLET_REPLACE) == 0) return done(change, WALLET_CHANGE_HELD);
            while (!targets.empty()) kill(*targets.begin());
            forget_item_of(change.new_key, plan);
        }
        const size_t entry = *holders.begin();
        holders.erase(holders.begin());
        entries_[entry].key = change.new_key;
        targets.insert(entry);
        note_path_key(change.new_key);
        carry_item(from, change.new_key, plan);
        return done(change, WALLET_CHANGE_DONE);
    }

    // Whether an old record's value is the change's bytes: the value's
    // blocks decrypted where they lie, beside the new value read once.
    Status holds_same_bytes(const Entry &entry, Change &change, bool &same) {
        same = false;
        if (!entry.old || entry.record.value_size != change.value.size) return Status();
        const uint64_t begin = entry.record.value_at(), end = begin + entry.record.value_size;
        const uint64_t limit = std::min(source_->layout.body_length,
                                        (end + kCipherBlock - 1) / kCipherBlock * kCipherBlock);
        uint64_t at = begin / kCipherBlock * kCipherBlock;
        BodyReader old(*source_, at);
        ValueReader given(change.value);
        Status status = given.open();
        if (!status.ok()) return failed(change, status);
        WipedBuffer held(kCompareRun), read(kCompareRun);
        for (; at < limit; at += kCompareRun) {
            const size_t run = static_cast<size_t>(std::min<uint64_t>(kCompareRun, limit - at));
            const uint64_t low = std::max(at, begin), high = std::min(at + run, end);
            status = old.read(held.data(), run);
            if (!status.ok()) return status;
            status = given.read(read.data(), static_cast<size_t>(high - low));
            if (!status.ok()) return failed(change, status);
            if (std::memcmp(held.data() + (low - at), read.data(), high - low) != 0)
                return Status();
        }
        same = true;
        return Status();
    }

    static Status failed(Change &change, Status status) {
        if (status.code() == WALLET_FILE_OPEN_FAILED) {
            change.outcome = WALLET_CHANGE_FAILED;
            change.error = status.error();
        }
        return status;
    }

    void summarise(SavePlan &plan) {
        uint64_t data = 0, count = 0;
        if (source_ != nullptr) {
            data = source_->header.data_size();
            count = source_->header.entry_count();
        }
        for (const Entry &e : entries_) {
            if (e.old) {
                const uint64_t length = kHead + e.record.key_size + e.record.value_size;
                if (!e.alive) {
                    data -= length;
                    --count;
                    plan.fates.push_back({e.index, e.record, true, {}});
                } else if (e.key != e.original) {
                    data = data - e.record.key_size + e.key.size();
                    plan.fates.push_back({e.index, e.record, false, e.key});
                }
            } else if (e.alive) {
                data += kHead + e.key.size() + e.change->value.size;
                ++count;
                plan.added.push_back({e.key, e.change});
            }
        }
        plan.data_size = data;
        plan.entry_count = count;
    }

    const OpenedSource *source_;  // none for a wallet made new
    wallet_batch &batch_;
    std::set<WipedString> wanted_;
    std::set<size_t> sizes_;
    std::vector<Entry> entries_;
    std::map<WipedString, std::set<size_t>> holders_;
    bool seek_path_keys_ = false;  // a change falls back on a base name
    bool path_keys_ = false;       // some entry's key holds a '/'
};

}  // namespace

Status make_save_plan(const OpenedSource *source, wallet_batch &batch, SavePlan &plan) {
    return Playthrough(source, batch).run(plan);
}

Status ValueReader::open() {
    done_ = 0;
    switch (source_.kind) {
        case ValueSource::Kind::kStream: return source_.spool->rewind();
        case ValueSource::Kind::kFile:
            // Read in order from where it stood, as any reader of the
            // descriptor would.
            if (::lseek(source_.fd, source_.start, SEEK_SET) < 0)
                return Status::failed(WALLET_FILE_OPEN_FAILED);
            return Status();
        case ValueSource::Kind::kOpener: {
            errno = 0;
            opened_ = FileDescriptor(source_.opener(source_.opener_data, source_.change));
            if (!opened_.valid()) return Status::failed(WALLET_FILE_OPEN_FAILED);
            return Status();
        }
        default: return Status();
    }
}

Status ValueReader::read(unsigned char *out, size_t size) {
    bool read = true;
    switch (source_.kind) {
        case ValueSource::Kind::kBytes: std::memcpy(out, source_.bytes.data() + done_, size); break;
        case ValueSource::Kind::kFile: read = read_exactly(source_.fd, out, size); break;
        case ValueSource::Kind::kStream: return source_.spool->read(out, size);
        case ValueSource::Kind::kOpener: read = read_exactly(opened_.get(), out, size); break;
    }
    done_ += size;
    return read ? Status() : Status::failed(WALLET_FILE_OPEN_FAILED);
}

}  // namespace kuvo
