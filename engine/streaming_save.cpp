// A batch of changes applied to a wallet file in one pass: the old file is
// read where it lies and decrypted on the digest workers a piece at a time
// (DecryptedBody), its records copied, dropped or renamed as they pass and
// the added ones read from their sources behind them, and the new stream
// encrypted on this thread into the pieces of the new file
// (StreamWriter), which go to the disk through the ring while the next
// ones are filled. Memory stays a few MiB whatever the wallet's size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "call_options.hpp"
#include "change_batch.hpp"
#include "coding.hpp"
#include "crypto.hpp"
#include "decrypted_body.hpp"
#include "guarded.hpp"
#include "io_ring.hpp"
#include "location.hpp"
#include "new_wallet.hpp"
#include "opened_source.hpp"
#include "posix_file.hpp"
#include "save_plan.hpp"
#include "secure_memory.hpp"
#include "stream_writer.hpp"
#include "tag_check.hpp"
#include "trailer.hpp"
#include "tree_block_reading.hpp"
#include "tree_items.hpp"

namespace kuvo {
namespace {

constexpr uint64_t kHead = 8;
constexpr size_t kValueRun = size_t{1} << 20;
constexpr uint64_t kLargestValue = UINT32_MAX;

// What the save reads of an added value, before anything is written: the
// size of a regular file, and the whole of anything else, spooled.
Status size_up(Change &change, const std::string &path, ProgressTarget progress) {
    ValueSource &value = change.value;
    if (value.kind != ValueSource::Kind::kFile) return Status();
    struct stat info;
    const off_t at = ::lseek(value.fd, 0, SEEK_CUR);
    if (::fstat(value.fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && at >= 0) {
        value.start = at;
        value.size = info.st_size > at ? static_cast<uint64_t>(info.st_size - at) : 0;
        if (value.size > kLargestValue) return Status::failed(WALLET_INVALID_ARGUMENT, EFBIG);
        return Status();
    }
    // A pipe, a terminal, or a file the kernel says nothing of (/proc).
    value.kind = ValueSource::Kind::kStream;
    value.spool = std::make_unique<ValueSpool>();
    Status status = value.spool->fill(value.fd, path, progress);
    value.size = value.spool->size();
    return status;
}

Status size_up_values(wallet_batch &batch, const std::string &path, ProgressTarget progress) {
    for (Change &change : batch.changes) {
        if (change.kind != Change::Kind::kAdd) continue;
        Status status = size_up(change, path, progress);
        if (!status.ok()) {
            change.outcome = WALLET_CHANGE_FAILED;
            change.error = status.error();
            return status;
        }
    }
    return Status();
}

// The old records, as they pass: kept, dropped or renamed, as the plan says.
// The file's heads are read again here, and must be the ones the plan was
// made from: a file written over in place since then is not saved from.
Status pass_old_records(const OpenedSource &source, const SavePlan &plan, DecryptedBody &body,
                        StreamWriter &out) {
    auto put = [&out](const unsigned char *bytes, size_t size) { return out.put(bytes, size); };
    const uint64_t size = source.header.data_size();
    const Status changed = Status::failed(WALLET_DECRYPT_FAILED, 0);
    size_t next_fate = 0;
    for (uint64_t index = 0; index < source.header.entry_count(); ++index) {
        unsigned char head[kHead];
        if (size - body.offset() < kHead) return changed;
        Status status = body.read(head, kHead);
        if (!status.ok()) return status;
        const uint32_t key_size = load_u32(head), value_size = load_u32(head + 4);
        if (uint64_t{key_size} + value_size > size - body.offset()) return changed;
        const OldRecordFate *fate = nullptr;
        if (next_fate < plan.fates.size() && plan.fates[next_fate].index == index)
            fate = &plan.fates[next_fate++];
        if (fate != nullptr &&
            (fate->record.key_size != key_size || fate->record.value_size != value_size))
            return changed;
        if (fate != nullptr && fate->removed) {
            body.skip(uint64_t{key_size} + value_size);
            continue;
        }
        if (fate != nullptr) {
            body.skip(key_size);
            store_u32(head, static_cast<uint32_t>(fate->new_key.size()));
            status = out.put(head, kHead);
            if (status.ok())
                status = put(reinterpret_cast<const unsigned char *>(fate->new_key.data()),
                             fate->new_key.size());
            if (status.ok()) status = body.take(value_size, put);
        } else {
            status = out.put(head, kHead);
            if (status.ok()) status = body.take(uint64_t{key_size} + value_size, put);
        }
        if (!status.ok()) return status;
    }
    return body.offset() == size ? Status() : changed;
}

Status pass_added_records(const SavePlan &plan, StreamWriter &out) {
    WipedBuffer run(kValueRun);
    for (const AddedRecord &added : plan.added) {
        ValueSource &value = added.change->value;
        unsigned char head[kHead];
        store_u32(head, static_cast<uint32_t>(added.key.size()));
        store_u32(head + 4, static_cast<uint32_t>(value.size));
        Status status = out.put(head, kHead);
        if (status.ok())
            status = out.put(reinterpret_cast<const unsigned char *>(added.key.data()),
                             added.key.size());
        ValueReader reader(value);
        if (status.ok()) status = reader.open();
        for (uint64_t done = 0; status.ok() && done < value.size;) {
            const size_t part = static_cast<size_t>(
                std::min<uint64_t>(kValueRun, value.size - done));
            status = reader.read(run.data(), part);
            if (!status.ok() && status.code() == WALLET_FILE_OPEN_FAILED) {
                added.change->outcome = WALLET_CHANGE_FAILED;
                added.change->error = status.error();
            }
            if (status.ok()) status = out.put(run.data(), part);
            done += part;
        }
        if (!status.ok()) return status;
    }
    return Status();
}

// The key the new file is written under, how it is derived, and the
// wallet's salt.
struct NewKey {
    WipedBytes<kKeySize> key;
    KeyDerivation derivation;
    const unsigned char *salt = nullptr;
};

// The key the wallet was read with (or made with), unless the batch gives
// it a new password.
Status new_key_for(const wallet_batch &batch, const SavePlan &plan, NewKey &out) {
    const unsigned char *key = nullptr;
    if (batch.creation) {
        key = batch.creation->key.data();
        out.salt = batch.creation->salt;
        out.derivation = batch.creation->derivation;
    } else {
        key = batch.source->key.data();
        out.salt = batch.source->preamble.salt();
        out.derivation = batch.source->layout.derivation;
    }
    if (plan.password == nullptr) {
        std::memcpy(out.key.data(), key, kKeySize);
        return Status();
    }
    if (plan.password->derivation) out.derivation = *plan.password->derivation;
    return derive_key(out.derivation, out.salt, out.key.data(), plan.password->password.data(),
                      plan.password->password.size());
}

// True when the file read is still the one at the wallet's name, as it was
// read: no program wrote over it in place meanwhile.
bool still_as_read(const OpenedSource &source, const std::string &target) {
    struct stat named;
    return unchanged_since_opened(source) && ::stat(target.c_str(), &named) == 0 &&
           same_file_unchanged(source.info, named);
}

// The bytes the new file carries after the padded records: the tree's
// items as the changes leave them (nothing for a wallet without any).
void encode_items(const SavePlan &plan, WipedVector &out) {
    out.resize(plan.attributes.encoded_size());
    if (!out.empty()) plan.attributes.encode(out.data());
}

// Writes the new file's bytes in one pass, the old file's records (if
// there is an old file) read as they are passed on; the old file's tag
// decides before the new file is finished. The pieces and the ring go when
// it returns, before the file is published (a process with few descriptors
// left needs one for the flush of the folder).
Status write_new_file(int fd, const OpenedSource *old, const SavePlan &plan, const NewKey &key,
                      const WipedVector &trailing, ProgressTarget progress) {
    const uint64_t padded = round_up_to_body_alignment(plan.data_size);
    const size_t key_block = key.derivation.hardened() ? kKeyBlockSize : 0;
    unsigned char iv[kIvSize];
    fill_random(iv);
    std::optional<DecryptedBody> body;
    if (old != nullptr) body.emplace(*old);
    StreamWriter out(fd, key.salt, iv, key.key.data(),
                     kPreambleSize + padded + trailing.size() + key_block, progress);
    auto header = wallet_header::make(plan.data_size, plan.entry_count,
                                      format_version_for(plan.attributes));
    Status status = out.put(header.bytes, kHeaderSize);
    if (status.ok() && old != nullptr) status = pass_old_records(*old, plan, *body, out);
    if (status.ok()) status = pass_added_records(plan, out);
    if (status.ok()) status = out.put_zeros(padded - plan.data_size);
    if (status.ok()) status = out.put(trailing.data(), trailing.size());
    if (status.ok() && key_block != 0) {
        unsigned char block[kKeyBlockSize];
        store_key_block(key.derivation, block);
        status = out.put_clear(block, kKeyBlockSize);
    }
    if (status.ok() && body) status = body->finish();
    if (status.ok()) status = out.finish(key.derivation.hardened());
    return status;
}

// Writes the new file beside the old one and publishes it in its place.
Status rewrite(const wallet_batch &batch, const SavePlan &plan, const std::string &target,
               ProgressTarget progress) {
    const OpenedSource &source = *batch.source;
    NewKey key;
    WipedVector trailing;
    Status status = new_key_for(batch, plan, key);
    if (!status.ok()) return status;
    encode_items(plan, trailing);
    // Whatever sits at the temporary name is removed, never written through.
    const std::string temporary = target + ".tmp";
    NewFile file;
    if (!clear_name(temporary) || !file.create_replacing(target, temporary, 0600))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    status = write_new_file(file.get(), &source, plan, key, trailing, progress);
    if (!status.ok()) return status;
    if (!still_as_read(source, target)) return Status::failed(WALLET_CHANGED_ELSEWHERE, 0);
    // Once renamed, the new file is in place; a failed directory flush
    // means the rename may not survive a power loss.
    if (!file.publish())
        return Status::failed(file.in_place() ? WALLET_SAVED_UNFLUSHED : WALLET_FILE_OPEN_FAILED);
    return Status();
}

// Writes a new wallet from the batch's changes alone and publishes it once,
// as a new handle's save does. Values of unknown length are spooled beside
// it, once its folder is made.
Status create_wallet(wallet_batch &batch, ProgressTarget progress) {
    const NewWallet &made = batch.creation->wallet;
    return publish_new_wallet(made, [&](int fd) {
        Status status = size_up_values(batch, made.path, progress);
        SavePlan plan;
        if (status.ok()) status = make_save_plan(nullptr, batch, plan);
        NewKey key;
        if (status.ok()) status = new_key_for(batch, plan, key);
        if (!status.ok()) return status;
        WipedVector trailing;
        encode_items(plan, trailing);
        batch.began_writing = true;
        return write_new_file(fd, nullptr, plan, key, trailing, progress);
    });
}

// Locks the wallet file the batch read. Values of unknown length are
// spooled first, so that a slow stream holds no other writer up. A file
// replaced or changed meanwhile (by the writer this one waited for) is not
// saved over: the changes were asked for on what it held before.
Status lock_source(wallet_batch &batch, FileLock &lock, std::string &target,
                   ProgressTarget progress) {
    std::optional<std::string> resolved = resolve_link(batch.path);
    if (!resolved) return Status::failed(WALLET_FILE_OPEN_FAILED);
    target = *resolved;
    Status status = size_up_values(batch, target, progress);
    if (!status.ok()) return status;
    if (!lock.acquire(batch.source->file.get(), batch.wait_notice))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (!still_as_read(*batch.source, target)) return Status::failed(WALLET_CHANGED_ELSEWHERE, 0);
    return Status();
}

// A batch that makes a new wallet: its name must be free, and nothing is
// read.
Status open_creating_batch(wallet_batch &batch, const char *password, size_t password_length,
                           const WalletPlace &place, const CallOptions &options,
                           const KeyDerivation &derivation) {
    batch.progress = options.progress;
    batch.creation = std::make_unique<wallet_batch::Creation>();
    wallet_batch::Creation &creation = *batch.creation;
    Status status = prepare_new_wallet(creation.wallet, place, password, password_length,
                                       derivation, options.progress.derivation, creation.key.data(),
                                       creation.salt);
    if (!status.ok()) return status;
    creation.derivation = derivation;
    batch.path = creation.wallet.path;
    return Status();
}

Status open_batch(wallet_batch &batch, const char *password, size_t password_length,
                  const WalletPlace &place, const CallOptions &options) {
    // The wallet saved is the one opened, whatever directory its program
    // goes to meanwhile.
    std::optional<std::string> path = place.file_from_root();
    if (!path) return Status::failed(WALLET_FILE_OPEN_FAILED);
    batch.path = *path;
    if (password != nullptr) batch.password.assign(password, password_length);
    batch.flags = options.flags;
    batch.progress = options.progress;
    batch.source = std::make_unique<OpenedSource>();
    return open_wallet_source(*batch.source, WalletPlace{nullptr, nullptr, batch.path.c_str()},
                              password, password_length, batch.flags, batch.progress.derivation);
}

Status apply_batch(wallet_batch &batch) {
    const ProgressTarget progress = batch.progress;
    if (batch.applied) return Status::failed(WALLET_INVALID_ARGUMENT, 0);
    batch.applied = true;
    if (batch.creation) return create_wallet(batch, progress);
    FileLock lock;  // held until the new file is in place
    std::string target;
    Status status = lock_source(batch, lock, target, progress);
    if (!status.ok()) return status;
    const OpenedSource &source = *batch.source;
    ::posix_fadvise(source.file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    SavePlan plan;
    status = read_tree_block(source, plan.attributes);
    if (status.ok()) status = make_save_plan(&source, batch, plan);
    if (!status.ok()) return status;
    if (plan.changes_anything()) {
        batch.began_writing = true;
        status = rewrite(batch, plan, target, progress);
        // Replaced, the old file is freed once its last descriptor goes,
        // which takes long for a large one: the kernel does that after this
        // returns. Nobody waits for its lock meanwhile.
        lock.release();
        close_in_background(std::move(batch.source->file));
        return status;
    }
    // Nothing to write: the wallet is still checked whole, as an opening
    // would have checked it.
    DecryptedBody body(source);
    return body.finish();
}

Status put_change(wallet_batch *batch, Change change) {
    batch->changes.push_back(std::move(change));
    return Status();
}

WipedString key_of(const void *key, uint32_t size) {
    return WipedString(static_cast<const char *>(key), size);
}

bool add_flags_usable(const void *key, uint32_t key_size, unsigned flags) {
    constexpr unsigned kKnown = WALLET_REPLACE | WALLET_PATH_KEY | WALLET_NEW_KEY |
                                WALLET_BASE_NAME_FALLBACK;
    return key != nullptr && key_size != 0 && (flags & ~kKnown) == 0 &&
           ((flags & WALLET_PATH_KEY) == 0 || wallet_is_path_key(key, key_size));
}

}  // namespace
}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_batch_open(wallet_batch **batch_out, const char *password, size_t password_length,
                      const char *wallet_name, const char *application_name,
                      const wallet_options *options) {
    CallOptions taken;
    KeyDerivation chosen;
    if (!read_options(options, WALLET_TRUST_LEGACY | WALLET_CREATE, taken))
        return WALLET_INVALID_ARGUMENT;
    const WalletPlace place{wallet_name, application_name, taken.path};
    const bool create = (taken.flags & WALLET_CREATE) != 0;
    if (batch_out == nullptr || !place.usable() || !password_to_read(password, password_length) ||
        (create &&
         (!password_to_write(password) || !take_derivation(taken.key_derivation, chosen))))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        auto batch = std::make_unique<wallet_batch>();
        Status status = create ? open_creating_batch(*batch, password, password_length, place,
                                                     taken, chosen)
                               : open_batch(*batch, password, password_length, place, taken);
        if (status.ok()) *batch_out = batch.release();
        return status;
    });
}

void wallet_batch_free(wallet_batch *batch) { delete batch; }

size_t wallet_batch_size(const wallet_batch *batch) {
    return batch == nullptr ? 0 : batch->changes.size();
}

int wallet_batch_add(wallet_batch *batch, const void *key, uint32_t key_size, const void *value,
                     uint32_t value_size, unsigned flags) {
    if (batch == nullptr || !add_flags_usable(key, key_size, flags) ||
        (value == nullptr && value_size != 0))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        Change change;
        change.flags = flags;
        change.key = key_of(key, key_size);
        const auto *bytes = static_cast<const unsigned char *>(value);
        change.value.bytes.assign(bytes, bytes + value_size);
        change.value.size = value_size;
        return put_change(batch, std::move(change));
    });
}

int wallet_batch_add_from_fd(wallet_batch *batch, const void *key, uint32_t key_size, int fd,
                             unsigned flags) {
    if (batch == nullptr || fd < 0 || !add_flags_usable(key, key_size, flags))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        Change change;
        change.flags = flags;
        change.key = key_of(key, key_size);
        change.value.kind = ValueSource::Kind::kFile;
        change.value.fd = fd;
        return put_change(batch, std::move(change));
    });
}

int wallet_batch_add_from_opener(wallet_batch *batch, const void *key, uint32_t key_size,
                                 uint32_t value_size, wallet_value_opener opener, void *user_data,
                                 unsigned flags) {
    if (batch == nullptr || opener == nullptr || !add_flags_usable(key, key_size, flags))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        Change change;
        change.flags = flags;
        change.key = key_of(key, key_size);
        change.value.kind = ValueSource::Kind::kOpener;
        change.value.opener = opener;
        change.value.opener_data = user_data;
        change.value.change = batch->changes.size();
        change.value.size = value_size;
        return put_change(batch, std::move(change));
    });
}

int wallet_batch_remove(wallet_batch *batch, const void *key, uint32_t key_size, unsigned flags) {
    if (batch == nullptr || key == nullptr || key_size == 0 ||
        (flags & ~WALLET_BASE_NAME_FALLBACK) != 0)
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        Change change;
        change.kind = Change::Kind::kRemove;
        change.flags = flags;
        change.key = key_of(key, key_size);
        return put_change(batch, std::move(change));
    });
}

int wallet_batch_rename(wallet_batch *batch, const void *key, uint32_t key_size,
                        const void *new_key, uint32_t new_key_size, unsigned flags) {
    if (batch == nullptr || key == nullptr || key_size == 0 || new_key == nullptr ||
        new_key_size == 0 || (flags & ~(WALLET_REPLACE | WALLET_BASE_NAME_FALLBACK)) != 0)
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        Change change;
        change.kind = Change::Kind::kRename;
        change.flags = flags;
        change.key = key_of(key, key_size);
        change.new_key = key_of(new_key, new_key_size);
        return put_change(batch, std::move(change));
    });
}

int wallet_batch_set_item(wallet_batch *batch, const wallet_item *item) {
    if (batch == nullptr || !item_usable(item)) return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        Change change;
        change.kind = Change::Kind::kSetItem;
        if (!item_from(*item, change.item)) return Status::failed(WALLET_INVALID_ARGUMENT, EINVAL);
        return put_change(batch, std::move(change));
    });
}

int wallet_batch_remove_item(wallet_batch *batch, int kind, const void *name, uint32_t name_size) {
    if (batch == nullptr || name == nullptr || !known_item_kind(kind))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        Change change;
        change.kind = Change::Kind::kRemoveItem;
        change.item.kind = item_kind_of(kind);
        change.item.name.assign(static_cast<const char *>(name), name_size);
        return put_change(batch, std::move(change));
    });
}

int wallet_batch_change_password(wallet_batch *batch, const char *password, size_t password_length,
                                 const wallet_options *options) {
    CallOptions taken;
    KeyDerivation chosen;
    if (batch == nullptr || password == nullptr || !read_options(options, 0, taken) ||
        (taken.key_derivation != nullptr && !key_derivation_from(*taken.key_derivation, chosen)))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        Change change;
        change.kind = Change::Kind::kPassword;
        change.password.assign(password, password_length);
        if (taken.key_derivation != nullptr) change.derivation = chosen;
        return put_change(batch, std::move(change));
    });
}

int wallet_batch_set_wait_notice(wallet_batch *batch, wallet_wait_notice notice, void *user_data) {
    if (batch == nullptr) return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        batch->wait_notice = nullptr;
        if (notice != nullptr) batch->wait_notice = [notice, user_data] { notice(user_data); };
        return Status();
    });
}

int wallet_batch_apply(wallet_batch *batch) {
    if (batch == nullptr) return WALLET_INVALID_ARGUMENT;
    return guarded([&] { return apply_batch(*batch); });
}

int wallet_batch_began_writing(const wallet_batch *batch) {
    return batch != nullptr && batch->began_writing ? 1 : 0;
}

int wallet_batch_outcome(const wallet_batch *batch, size_t index, int *error_out) {
    if (batch == nullptr || index >= batch->changes.size()) return -1;
    const Change &change = batch->changes[index];
    if (error_out != nullptr) *error_out = change.error;
    return change.outcome;
}

}  // extern "C"
