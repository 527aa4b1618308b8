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
#include <system_error>
#include <thread>
#include <utility>

#include "call_options.hpp"
#include "coding.hpp"
#include "crypto.hpp"
#include "entries.hpp"
#include "guarded.hpp"
#include "handle.hpp"
#include "location.hpp"
#include "opened_source.hpp"
#include "piece_stream.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "run_io.hpp"
#include "secure_memory.hpp"
#include "trailer.hpp"
#include "tuning.hpp"

namespace kuvo {
namespace {

bool password_usable(const char *password, size_t password_length) {
    return password != nullptr || password_length == 0;
}

// Reads a body under a trailer straight into the entry region: the workers
// hash and decrypt each piece as it comes in, on the thread that has just
// hashed it, while it is in cache; the tag is compared once all are done.
class CheckedBody {
public:
    CheckedBody(OpenedSource &source, unsigned char *body, ProgressTeller &progress)
        : source_(source),
          progress_(progress),
          pieces_(source.covered(), source.preamble.bytes, body,
                  [this](size_t index) { return decrypt(index); }),
          reader_(source.file.get(), pieces_, source.preamble.bytes) {
        // The stream begins with the preamble: the body's part is told.
        reader_.on_arrival([&progress](uint64_t end) {
            const uint64_t body_end = end > kPreambleSize ? end - kPreambleSize : 0;
            return progress.tell(std::min(body_end, progress.total()));
        });
    }

    Status read() {
        if (!reader_.read_to(source_.covered())) {
            // The pieces given to the workers use the reader's chains: they
            // are done with before the reader goes.
            pieces_.wait_for_queued();
            return progress_.cancelled() ? Status::failed(WALLET_CANCELLED, 0) : reader_.failure();
        }
        // A piece that would not decrypt fails the digests, and with them the tag.
        if (!trailer_matches(pieces_.digests(), source_.key.data(), source_.layout.trailer))
            return Status::failed(WALLET_DECRYPT_FAILED, 0);
        return Status();
    }

private:
    bool decrypt(size_t index) {
        return reader_.decrypt_piece(index, source_.key.data(), source_.stream_end());
    }

    OpenedSource &source_;
    ProgressTeller &progress_;
    PieceStream pieces_;
    PieceReader reader_;  // last: it stops before the pieces go
};

// Reads a body without a trailer a run at a time, telling `progress`.
Status read_plain_body(OpenedSource &source, unsigned char *body, uint64_t length,
                       ProgressTeller &progress) {
    BodyReader reader(source, 0);
    for (uint64_t done = 0; done < length;) {
        const size_t run = static_cast<size_t>(std::min<uint64_t>(kIoRun, length - done));
        Status status = reader.read(body + done, run);
        if (!status.ok()) return status;
        done += run;
        if (!progress.tell(done)) return Status::failed(WALLET_CANCELLED, 0);
    }
    return Status();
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
    Status status = source.layout.has_trailer
                        ? CheckedBody(source, body, progress).read()
                        : read_plain_body(source, body, body_length, progress);
    if (!status.ok()) return status;
    handle.data_size = source.header.data_size();
    handle.entry_count = source.header.entry_count();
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
                                       password, password_length, flags);
    if (!status.ok()) return status;
    std::memcpy(handle->key.data(), source.key.data(), kKeySize);
    std::memcpy(handle->salt, source.preamble.salt(), kSaltSize);
    handle->derivation = source.layout.derivation;
    status = read_body(source, *handle, progress);
    if (!status.ok()) return status;
    if (!records_fill_data(*handle)) return Status::failed(WALLET_DECRYPT_FAILED, 0);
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

Status save_wallet(wallet_handle &handle, Cipher &cipher) {
    Preamble preamble;
    std::memcpy(preamble.salt(), handle.salt, kSaltSize);
    Status status = cipher_for_saving(cipher, handle.key.data(), preamble.iv());
    if (!status.ok()) return status;
    auto header = wallet_header::make(handle.data_size, handle.entry_count);
    status = cipher.encrypt_in_place(header.bytes, kHeaderSize);
    if (!status.ok()) return status;
    std::memcpy(preamble.header(), header.bytes, kHeaderSize);
    const uint64_t padded = round_up_to_body_alignment(handle.data_size);
    const size_t tail = handle.derivation.hardened() ? kKeyBlockSize : 0;
    if (padded + tail != 0) {
        if (!handle.entries.reserve(padded + tail)) return Status::failed(WALLET_OUT_OF_MEMORY);
        size_t padding = padded - handle.data_size;
        std::memset(handle.entries.writable(handle.data_size, padding), 0, padding);
        if (tail != 0) store_key_block(handle.derivation, handle.entries.writable(padded, tail));
    }
    // The records are encrypted in place: the handle is released after this.
    return replace_wallet_file(handle, handle.path, preamble, padded, tail, cipher);
}

// The preamble of a new empty wallet and, for a hardened key, its key
// block, as they lie in the file, and the trailer over them.
struct NewWalletBytes {
    unsigned char bytes[kPreambleSize + kKeyBlockSize] = {};
    size_t size = kPreambleSize;
    Trailer trailer;
};

Status make_new_wallet(const KeyDerivation &derivation, const char *password,
                       size_t password_length, NewWalletBytes &out) {
    Cipher cipher;
    Preamble preamble;
    WipedBytes<kKeySize> key;
    Status status = cipher_for_new_file(cipher, derivation, password, password_length, key.data(),
                                        preamble.iv(), preamble.salt());
    if (status.ok()) {
        auto header = wallet_header::make(0, 0);
        status = cipher.encrypt_in_place(header.bytes, kHeaderSize);
        std::memcpy(preamble.header(), header.bytes, kHeaderSize);
    }
    if (!status.ok()) return status;
    std::memcpy(out.bytes, preamble.bytes, kPreambleSize);
    if (derivation.hardened()) {
        store_key_block(derivation, out.bytes + kPreambleSize);
        out.size += kKeyBlockSize;
    }
    PieceDigests digests(out.size);
    digests.add(0, out.bytes, out.size);
    if (!make_trailer(digests, key.data(), derivation.hardened(), out.trailer))
        return Status::failed(WALLET_ENCRYPT_FAILED, 0);
    return Status();
}

// The folder a new wallet goes into: in the home, the application's
// directory (made as needed); a wallet named by path goes into a folder
// that exists already. Nothing when there is no home.
std::optional<std::string> new_wallet_file(const WalletPlace &place) {
    if (!place.in_home()) return std::string(place.path);
    auto home = home_directory();
    if (!home) return std::nullopt;
    const std::string directory = wallet_directory_in(*home, place.application_name);
    if (!create_directory_chain(*home, directory)) return std::nullopt;
    return wallet_file_in(directory, place.wallet_name);
}

bool something_at(const std::string &path, bool follow_link) {
    struct stat info;
    return (follow_link ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0;
}

Status create_wallet(const char *password, size_t password_length, const WalletPlace &place,
                     const KeyDerivation &derivation, ProgressTarget target) {
    auto named = place.file();
    if (!named) return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (something_at(*named, true)) return Status::failed(WALLET_ALREADY_EXISTS, EEXIST);
    NewWalletBytes wallet;
    Status status = make_new_wallet(derivation, password, password_length, wallet);
    if (!status.ok()) return status.as(WALLET_ENCRYPT_FAILED);
    ProgressTeller progress(target, wallet.size + kTrailerSize);
    if (progress.cancelled()) return Status::failed(WALLET_CANCELLED, 0);
    auto path = new_wallet_file(place);
    if (!path) return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (something_at(*path, false)) return Status::failed(WALLET_ALREADY_EXISTS, EEXIST);
    // The wallet appears under its name complete or not at all, and never
    // in place of a file that appeared since the test above: creations of
    // one name need no lock, the first to publish wins.
    NewFile file;
    if (!file.create(*path, 0600) || !write_full(file.get(), wallet.bytes, wallet.size) ||
        !write_full(file.get(), wallet.trailer.bytes, kTrailerSize))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (!progress.tell(wallet.size + kTrailerSize)) return Status::failed(WALLET_CANCELLED, 0);
    if (!file.publish())
        return Status::failed(errno == EEXIST ? WALLET_ALREADY_EXISTS : WALLET_FILE_OPEN_FAILED);
    return Status();
}

// The derivation a caller asked for: none is the format's own; parameters
// no reader would accept are refused.
bool take_derivation(const wallet_key_derivation *given, KeyDerivation &out) {
    out = KeyDerivation{};
    return given == nullptr || key_derivation_from(*given, out);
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
    try {
        closer = std::thread([old = std::move(handle->file)]() mutable { old.close(); });
    } catch (const std::system_error &) {
    }
    handle.reset();
    if (closer.joinable()) closer.join();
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
    if (!place.usable() || password == nullptr) return WALLET_INVALID_ARGUMENT;
    return guarded(
        [&] { return create_wallet(password, password_length, place, chosen, taken.progress); });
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
    if (!read_options(options, WALLET_TRUST_LEGACY, taken)) return WALLET_INVALID_ARGUMENT;
    const WalletPlace place{wallet_name, application_name, taken.path};
    if (handle_out == nullptr || !place.usable() || !password_usable(password, password_length))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        return open_wallet(handle_out, password, password_length, place, taken.flags,
                           taken.progress);
    });
}

int wallet_close(wallet_handle **handle_slot) {
    if (handle_slot == nullptr || *handle_slot == nullptr) return WALLET_INVALID_ARGUMENT;
    // The handle goes whatever the save does; its members wipe and close
    // what they hold.
    std::unique_ptr<wallet_handle> handle(std::exchange(*handle_slot, nullptr));
    if (!handle->modified) return WALLET_OK;
    return guarded([&] {
        Cipher cipher;
        Status saved = save_wallet(*handle, cipher);
        // errno travels in the status, past the clean-up.
        if (saved.ok()) release_after_save(std::move(handle));
        handle.reset();
        return saved;
    });
}

int wallet_change_password(wallet_handle *handle, const char *password, size_t password_length) {
    return wallet_change_password_ex(handle, password, password_length, nullptr);
}

int wallet_change_password_ex(wallet_handle *handle, const char *password, size_t password_length,
                              const wallet_options *options) {
    CallOptions taken;
    KeyDerivation chosen;
    if (handle == nullptr || password == nullptr || !read_options(options, 0, taken) ||
        !take_derivation(taken.key_derivation, chosen))
        return WALLET_INVALID_ARGUMENT;
    if (taken.key_derivation == nullptr) chosen = handle->derivation;
    return guarded([&] {
        ensure_crypto_ready();
        WipedBytes<kKeySize> key;
        Status derived = derive_key(chosen, handle->salt, key.data(), password, password_length);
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
    if (wallet_name == nullptr || application_name == nullptr ||
        !password_usable(password, password_length) || !place.usable())
        return -1;
    return guarded_or(-1, [&] {
        OpenedSource source;
        if (!open_wallet_header(source, place, password, password_length).ok()) return -1;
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
