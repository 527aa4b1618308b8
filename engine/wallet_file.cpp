// A wallet's life on disk: salt (16), IV (16), encrypted header (32), then
// the entry records padded with zeros to a multiple of 32, encrypted as the
// continuation of the header's CBC stream, and last the integrity trailer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "arguments.hpp"
#include "call_options.hpp"
#include "checked_reader.hpp"
#include "coding.hpp"
#include "crypto.hpp"
#include "entries.hpp"
#include "guarded.hpp"
#include "handle.hpp"
#include "location.hpp"
#include "new_wallet.hpp"
#include "opened_source.hpp"
#include "piece_stream.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "run_io.hpp"
#include "secure_memory.hpp"
#include "trailer.hpp"
#include "threads.hpp"
#include "tree_attributes.hpp"
#include "tuning.hpp"

namespace kuvo {
namespace {

// Reads a body straight into the entry region: the worker that has hashed
// a piece decrypts it while it is in cache; under a trailer, the tag is
// compared once all are done.
Status read_checked_body(OpenedSource &source, unsigned char *body, ProgressTeller &progress) {
    CheckedReader reader(source, body, CheckedReader::Pieces::kDecrypted);
    reader.tell(progress);
    Status status = reader.read_rest();
    if (!status.ok()) return status;
    // A piece that would not decrypt fails the digests, and with them the tag.
    return reader.tag_matches() ? Status() : Status::failed(WALLET_DECRYPT_FAILED, 0);
}

// Reads and decrypts the body into the handle; under a trailer, the tag
// must match before the handle is given. A hardened key's block is read
// behind the body, and hashed with it; the progress counts it in.
Status read_body(OpenedSource &source, wallet_handle &handle, ProgressTarget target) {
    const uint64_t body_length = source.layout.body_length;
    const uint64_t read_length = source.covered() - kPreambleSize;
    if (read_length != 0 && !handle.entries.allocate(read_length))
        return Status::failed(WALLET_OUT_OF_MEMORY);
    unsigned char *body = handle.entries.writable(0, read_length);
    ProgressTeller progress(target, source.layout.has_trailer ? read_length : body_length);
    if (progress.cancelled()) return Status::failed(WALLET_CANCELLED, 0);
    Status status = read_checked_body(source, body, progress);
    if (!status.ok()) return status;
    handle.data_size = source.header.data_size();
    handle.entry_count = source.header.entry_count();
    return Status();
}

// The attributes after the padded records, if the wallet keeps a tree's;
// then the region holds the records alone, as the entry operations expect.
Status take_attributes(const OpenedSource &source, wallet_handle &handle) {
    const uint64_t padded = round_up_to_body_alignment(handle.data_size);
    const uint64_t block = source.layout.body_length - padded;
    if (block != 0 &&
        !TreeAttributes::decode(handle.entries.data() + padded, block, handle.attributes))
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    handle.entries.discard_from(handle.data_size);
    return Status();
}

// Whatever the opening made is released on failure by its owners, after
// the status (and errno with it) was taken.
// The handle keeps the progress for its own long operations, and the path
// it read for its save.
Status open_wallet(wallet_handle **handle_out, const char *password, size_t password_length,
                   const WalletPlace &place, unsigned flags, ProgressTarget progress) {
    std::unique_ptr<wallet_handle> handle(new (std::nothrow) wallet_handle);
    if (!handle) return Status::failed(WALLET_OUT_OF_MEMORY);
    auto path = place.file_from_root();
    if (!path) return Status::failed(WALLET_FILE_OPEN_FAILED);
    handle->path = std::move(*path);
    handle->progress = progress;
    OpenedSource source;
    Status status = open_wallet_source(source, WalletPlace{nullptr, nullptr, handle->path.c_str()},
                                       password, password_length, flags, progress.derivation);
    if (!status.ok()) return status;
    std::memcpy(handle->key.data(), source.key.data(), kKeySize);
    std::memcpy(handle->salt, source.preamble.salt(), kSaltSize);
    handle->derivation = source.layout.derivation;
    status = read_body(source, *handle, progress);
    if (!status.ok()) return status;
    if (!records_fill_data(*handle)) return Status::failed(WALLET_DECRYPT_FAILED, 0);
    status = take_attributes(source, *handle);
    if (!status.ok()) return status;
    // The key index is built by the lookups, once they have scanned enough
    // to pay for it; the chain they may append to is known whole already.
    handle->index.chain_walked(handle->data_size);
    handle->opened_as = source.info;
    handle->file = std::move(source.file);
    *handle_out = handle.release();
    return Status();
}

// Writes the preamble, the body, the key block of a hardened key and the
// trailer, encrypting the body a run at a time right before the run is
// written, while it is still in cache, and hashing its pieces on other
// threads meanwhile. The region holds the padded body (`body_size` bytes)
// and then the key block (`tail_size` bytes, in the clear), which are
// hashed and written as one. A body of several runs is written in the
// background: the kernel copies run N into the page cache and starts its
// writeback while run N + 1 is encrypted; the fsync at the end still
// decides whether the file is safe.
Status write_wallet_file(int file, Preamble &preamble, EntryRegion &region, size_t body_size,
                         size_t tail_size, Cipher &cipher, const unsigned char *key,
                         ProgressTarget target) {
    if (!write_full(file, preamble.bytes, kPreambleSize))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    Trailer trailer;
    const size_t written = body_size + tail_size;
    RunWriter writer(file, kPreambleSize, RunWriter::mode_for(written, kWriteRun));
    PieceDigests digests(kPreambleSize + written);
    const unsigned char *body = region.data();
    digests.add_ready(preamble.bytes, kPreambleSize, body, 0);
    ProgressTeller progress(target, written);
    // A cancel at the first word publishes nothing either, however little
    // there is to write.
    if (progress.cancelled()) return Status::failed(WALLET_CANCELLED, 0);
    for (size_t done = 0; done < written;) {
        size_t run = std::min<size_t>(kWriteRun, written - done);
        size_t secret = done < body_size ? std::min(run, body_size - done) : 0;
        if (secret != 0) {
            Status encrypted = cipher.encrypt_in_place(region.writable(done, secret), secret);
            if (!encrypted.ok()) return encrypted;
            region.mark_encrypted(done + secret);
        }
        digests.add_ready(preamble.bytes, kPreambleSize, body, done + run);
        if (!writer.write(body + done, run)) return Status::failed(WALLET_FILE_OPEN_FAILED);
        done += run;
        if (!progress.tell(done)) return Status::failed(WALLET_CANCELLED, 0);
    }
    if (!make_trailer(digests, key, tail_size != 0, trailer))
        return Status::failed(WALLET_ENCRYPT_FAILED, 0);
    if (!writer.write(trailer.bytes, kTrailerSize) || !writer.finish())
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    return Status();
}

// Writes a complete new wallet file in place of the one the handle was read
// from, through a temporary file beside it that is flushed to disk before
// it replaces the old one. Runs under the lock of the file the handle read,
// so that other saves of that file wait, through whatever link or directory
// they reached it (and with them the temporary beside it, which only the
// holder of that lock uses); and only while the wallet file is still the
// one this handle read, so that no change saved meanwhile is lost. On
// failure the old file is untouched and the temporary is gone.
Status replace_wallet_file(wallet_handle &handle, const std::string &path, Preamble &preamble,
                           size_t body_size, size_t tail_size, Cipher &cipher) {
    FileLock lock;
    if (!lock.acquire(handle.file.get(), handle.wait_notice))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    // A wallet file that is a symbolic link stays one: its target is saved.
    std::optional<std::string> target = resolve_link(path);
    struct stat now;
    if (!target || ::stat(target->c_str(), &now) != 0)
        // Gone (removed, or its link pointed elsewhere) is a change by
        // someone else; any other failure is one of the disk's.
        return Status::failed(errno == ENOENT ? WALLET_CHANGED_ELSEWHERE : WALLET_FILE_OPEN_FAILED);
    if (!same_file_unchanged(handle.opened_as, now))
        return Status::failed(WALLET_CHANGED_ELSEWHERE, 0);
    // Whatever sits at the temporary name is removed, never written through:
    // the temporary file is always a new one of our own.
    const std::string temporary = *target + ".tmp";
    NewFile file;
    if (!clear_name(temporary) || !file.create_replacing(*target, temporary, 0600))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    Status written = write_wallet_file(file.get(), preamble, handle.entries, body_size, tail_size,
                                       cipher, handle.key.data(), handle.progress);
    if (!written.ok()) return written;
    // Once renamed, the new file is in place; a failed directory flush
    // means the rename may not survive a power loss, which the caller must
    // hear about as that, not as a save that left the old wallet.
    if (!file.publish())
        return Status::failed(file.in_place() ? WALLET_SAVED_UNFLUSHED : WALLET_FILE_OPEN_FAILED);
    return Status();
}

// The first save of a wallet made by open_new_wallet: it appears with
// everything the handle holds, or not at all.
Status publish_handle(wallet_handle &handle, Preamble &preamble, size_t body_size, size_t tail_size,
                      Cipher &cipher) {
    return publish_new_wallet(*handle.unpublished, [&](int fd) {
        return write_wallet_file(fd, preamble, handle.entries, body_size, tail_size, cipher,
                                 handle.key.data(), handle.progress);
    });
}

Status save_wallet(wallet_handle &handle, Cipher &cipher) {
    Preamble preamble;
    std::memcpy(preamble.salt(), handle.salt, kSaltSize);
    Status status = cipher_for_saving(cipher, handle.key.data(), preamble.iv());
    if (!status.ok()) return status;
    auto header = wallet_header::make(handle.data_size, handle.entry_count,
                                      format_version_for(handle.attributes));
    status = cipher.encrypt_in_place(header.bytes, kHeaderSize);
    if (!status.ok()) return status;
    std::memcpy(preamble.header(), header.bytes, kHeaderSize);
    const uint64_t padded = round_up_to_body_alignment(handle.data_size);
    // A tree's attributes follow the records inside the stream.
    const size_t block = handle.attributes.encoded_size();
    const size_t tail = handle.derivation.hardened() ? kKeyBlockSize : 0;
    if (padded + block + tail != 0) {
        if (!handle.entries.reserve(padded + block + tail))
            return Status::failed(WALLET_OUT_OF_MEMORY);
        size_t padding = padded - handle.data_size;
        std::memset(handle.entries.writable(handle.data_size, padding), 0, padding);
        if (block != 0) handle.attributes.encode(handle.entries.writable(padded, block));
        if (tail != 0)
            store_key_block(handle.derivation, handle.entries.writable(padded + block, tail));
    }
    // The records are encrypted in place: the handle is released after this.
    if (handle.unpublished) return publish_handle(handle, preamble, padded + block, tail, cipher);
    return replace_wallet_file(handle, handle.path, preamble, padded + block, tail, cipher);
}

// A handle for a wallet that is not on disk yet: empty, its key derived
// from the password as `derivation` says, its salt drawn now. Its first
// save creates the file (publish_handle), so that a wallet made for a
// command appears with the command's changes or not at all, never empty in
// between.
Status open_new_wallet(std::unique_ptr<wallet_handle> &handle_out, const char *password,
                       size_t password_length, const WalletPlace &place,
                       const KeyDerivation &derivation, ProgressTarget progress) {
    std::unique_ptr<wallet_handle> handle(new (std::nothrow) wallet_handle);
    if (!handle) return Status::failed(WALLET_OUT_OF_MEMORY);
    handle->progress = progress;
    handle->unpublished.emplace();
    Status status = prepare_new_wallet(*handle->unpublished, place, password, password_length,
                                       derivation, progress.derivation, handle->key.data(),
                                       handle->salt);
    if (!status.ok()) return status;
    handle->path = handle->unpublished->path;
    handle->derivation = derivation;
    handle->index.chain_walked(0);
    handle->modified = true;
    handle_out = std::move(handle);
    return Status();
}

// Regions this large are released with the old file closed beside them.
constexpr size_t kReleasedApart = size_t{64} << 20;

// After a save the handle's descriptor is the last reference to the old
// file: closing it frees the old file's blocks (and discards them, where
// the file system is mounted with `discard`), and the region's pages are
// given back as it goes. Both come after the new file is durable, yet the
// command waits for them; for a 1 GiB wallet each took about 0.2 s here
// (strace, back to back), so the old file is closed on a thread of its own
// while the region goes. Without a thread it is closed here, as before.
void release_after_save(std::unique_ptr<wallet_handle> handle) {
    if (handle->entries.capacity() < kReleasedApart) return;
    std::thread closer;
    start_thread(closer, [old = std::move(handle->file)]() mutable { old.close(); });
    handle.reset();
    if (closer.joinable()) closer.join();
}

// Saves a modified handle, then lets it go whatever the save did.
Status save_and_release(std::unique_ptr<wallet_handle> handle) {
    if (!handle->modified) return Status();
    Cipher cipher;
    Status saved = save_wallet(*handle, cipher);
    // errno travels in the status, past the clean-up.
    if (saved.ok()) release_after_save(std::move(handle));
    handle.reset();
    return saved;
}

}  // namespace
}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_create(const char *password, size_t password_length, const char *wallet_name,
                  const char *application_name) {
    return wallet_create_ex(password, password_length, wallet_name, application_name, nullptr);
}

int wallet_create_ex(const char *password, size_t password_length, const char *wallet_name,
                     const char *application_name, const wallet_options *options) {
    CallOptions taken;
    KeyDerivation chosen;
    if (!read_options(options, 0, taken) || !take_derivation(taken.key_derivation, chosen))
        return WALLET_INVALID_ARGUMENT;
    const WalletPlace place{wallet_name, application_name, taken.path};
    if (!place.usable() || !password_to_write(password)) return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        std::unique_ptr<wallet_handle> handle;
        Status status = open_new_wallet(handle, password, password_length, place, chosen,
                                        taken.progress);
        return status.ok() ? save_and_release(std::move(handle)) : status;
    });
}

int wallet_open(wallet_handle **handle_out, const char *password, size_t password_length,
                const char *wallet_name, const char *application_name) {
    return wallet_open_ex(handle_out, password, password_length, wallet_name, application_name,
                          nullptr);
}

int wallet_open_ex(wallet_handle **handle_out, const char *password, size_t password_length,
                   const char *wallet_name, const char *application_name,
                   const wallet_options *options) {
    CallOptions taken;
    KeyDerivation chosen;
    if (!read_options(options, WALLET_TRUST_LEGACY | WALLET_CREATE, taken))
        return WALLET_INVALID_ARGUMENT;
    const WalletPlace place{wallet_name, application_name, taken.path};
    const bool create = (taken.flags & WALLET_CREATE) != 0;
    if (handle_out == nullptr || !place.usable() || !password_to_read(password, password_length) ||
        (create &&
         (!password_to_write(password) || !take_derivation(taken.key_derivation, chosen))))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        if (!create)
            return open_wallet(handle_out, password, password_length, place, taken.flags,
                               taken.progress);
        std::unique_ptr<wallet_handle> handle;
        Status status = open_new_wallet(handle, password, password_length, place, chosen,
                                        taken.progress);
        if (status.ok()) *handle_out = handle.release();
        return status;
    });
}

int wallet_close(wallet_handle **handle_slot) {
    if (handle_slot == nullptr || *handle_slot == nullptr) return WALLET_INVALID_ARGUMENT;
    // The handle goes whatever the save does; its members wipe and close
    // what they hold.
    std::unique_ptr<wallet_handle> handle(std::exchange(*handle_slot, nullptr));
    return guarded([&] { return save_and_release(std::move(handle)); });
}

int wallet_change_password(wallet_handle *handle, const char *password, size_t password_length) {
    return wallet_change_password_ex(handle, password, password_length, nullptr);
}

int wallet_change_password_ex(wallet_handle *handle, const char *password, size_t password_length,
                              const wallet_options *options) {
    CallOptions taken;
    KeyDerivation chosen;
    if (handle == nullptr || !password_to_write(password) || !read_options(options, 0, taken) ||
        !take_derivation(taken.key_derivation, chosen))
        return WALLET_INVALID_ARGUMENT;
    if (taken.key_derivation == nullptr) chosen = handle->derivation;
    return guarded([&] {
        ensure_crypto_ready();
        WipedBytes<kKeySize> key;
        Status derived = derive_key(chosen, handle->salt, key.data(), password, password_length,
                                    taken.progress.derivation);
        if (!derived.ok()) return derived;
        std::memcpy(handle->key.data(), key.data(), kKeySize);
        handle->derivation = chosen;
        handle->modified = true;
        return Status();
    });
}

int wallet_key_derivation_of(const wallet_handle *handle, wallet_key_derivation *derivation_out) {
    if (handle == nullptr || derivation_out == nullptr) return WALLET_INVALID_ARGUMENT;
    key_derivation_to(handle->derivation, *derivation_out);
    return WALLET_OK;
}

int wallet_header_version(const char *wallet_name, const char *application_name,
                          const char *password, size_t password_length) {
    const WalletPlace place{wallet_name, application_name, nullptr};
    if (!place.usable() || !password_to_read(password, password_length)) return -1;
    return guarded_or(-1, [&] {
        OpenedSource source;
        if (!open_wallet_header(source, place, password, password_length, DerivationProgress{})
                 .ok())
            return -1;
        return source.shows_magic() ? static_cast<int>(source.header.version()) : -1;
    });
}

int wallet_format_version(void) { return WALLET_FORMAT_VERSION; }

int wallet_set_wait_notice(wallet_handle *handle, wallet_wait_notice notice, void *user_data) {
    if (handle == nullptr) return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        if (notice == nullptr) {
            handle->wait_notice = nullptr;
        } else {
            handle->wait_notice = [notice, user_data] { notice(user_data); };
        }
        return Status();
    });
}

}  // extern "C"
