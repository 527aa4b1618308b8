#include "opened_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <kuvo/wallet.h>

#include "coding.hpp"
#include "location.hpp"
#include "run_io.hpp"
#include "tree_attributes.hpp"
#include "tuning.hpp"

namespace kuvo {
namespace {

// The key of an opened file, as its tail says: derived once the tail has
// been read and its key block, if any, found acceptable.
Status derive_source_key(OpenedSource &source, const char *password, size_t password_length,
                         const DerivationProgress &progress) {
    ensure_crypto_ready();
    Status status = derive_key(source.layout.derivation, source.preamble.salt(), source.key.data(),
                               password, password_length, progress);
    // Argon2id's memory is an allocation like any other.
    if (status.code() == WALLET_KEY_DERIVATION_FAILED && status.error() == ENOMEM)
        return status.as(WALLET_OUT_OF_MEMORY);
    return status;
}

Status decrypt_header(OpenedSource &source) {
    Cipher cipher;
    Status status = cipher.start(source.key.data(), source.preamble.iv());
    std::memcpy(source.header.bytes, source.preamble.bytes + kSaltSize + kIvSize, kHeaderSize);
    if (status.ok()) status = cipher.decrypt_in_place(source.header.bytes, kHeaderSize);
    return status;
}

// A file that could not be read says so, as does a key whose memory could
// not be had, and a derivation its caller cancelled; anything else is no
// wallet.
Status as_wallet_failure(Status status) {
    const int code = status.code();
    return code == WALLET_FILE_OPEN_FAILED || code == WALLET_OUT_OF_MEMORY ||
                   code == WALLET_CANCELLED
               ? status
               : status.as(WALLET_DECRYPT_FAILED);
}

// Only a regular file has the length the layout is read from: anything
// else is refused before a byte is read.
Status examine_source(OpenedSource &source) {
    if (::fstat(source.file.get(), &source.info) != 0)
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (!S_ISREG(source.info.st_mode))
        return Status::failed(WALLET_FILE_OPEN_FAILED, S_ISDIR(source.info.st_mode) ? EISDIR : 0);
    return Status();
}

// Reads the preamble and the tail of the examined file, derives its key
// and decrypts its header.
Status read_source(OpenedSource &source, uint64_t unit, const char *password,
                   size_t password_length, const DerivationProgress &progress) {
    if (pread_full(source.file.get(), source.preamble.bytes, kPreambleSize, 0) < 0)
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    Status status = read_layout(source.file.get(), static_cast<uint64_t>(source.info.st_size), unit,
                                source.layout);
    if (!status.ok()) return status;
    status = derive_source_key(source, password, password_length, progress);
    return status.ok() ? decrypt_header(source) : status;
}

}  // namespace

Status open_source(OpenedSource &source, const std::string &path, uint64_t unit,
                   const char *password, size_t password_length,
                   const DerivationProgress &progress) {
    // A FIFO at the name must not hold the open until a writer comes
    // (O_NONBLOCK).
    source.file = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!source.file.valid()) return Status::failed(WALLET_FILE_OPEN_FAILED);
    Status status = examine_source(source);
    if (!status.ok()) return status;
    // Reads of a regular file then block as they always do (io_uring would
    // honour the flag and return EAGAIN for pages not yet in memory).
    int flags = ::fcntl(source.file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(source.file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    return read_source(source, unit, password, password_length, progress);
}

Status open_source_descriptor(OpenedSource &source, int fd, uint64_t unit, const char *password,
                              size_t password_length, const DerivationProgress &progress) {
    // A copy of the caller's descriptor, which stays the caller's; its
    // flags are the caller's too, and are left as they are.
    source.file = FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!source.file.valid()) return Status::failed(WALLET_FILE_OPEN_FAILED);
    Status status = examine_source(source);
    return status.ok() ? read_source(source, unit, password, password_length, progress) : status;
}

Status open_wallet_header(OpenedSource &source, const WalletPlace &place, const char *password,
                          size_t password_length, const DerivationProgress &progress) {
    auto path = place.file();
    if (!path) return Status::failed(WALLET_FILE_OPEN_FAILED);
    return as_wallet_failure(
        open_source(source, *path, kBodyAlignment, password, password_length, progress));
}

Status check_trust(const FileLayout &layout, unsigned flags) {
    if (layout.has_trailer || (flags & WALLET_TRUST_LEGACY) != 0) return Status();
    return Status::failed(WALLET_NO_TRAILER, 0);
}

Status open_wallet_source(OpenedSource &source, const WalletPlace &place, const char *password,
                          size_t password_length, unsigned flags,
                          const DerivationProgress &progress) {
    Status status = open_wallet_header(source, place, password, password_length, progress);
    if (!status.ok()) return status;
    if (!source.shows_magic()) return Status::failed(WALLET_WRONG_PASSWORD, 0);
    if (!source.header.version_supported()) return Status::failed(WALLET_UNSUPPORTED_VERSION, 0);
    // Anything but a body exactly as long as the header announces, padded
    // (and, in a wallet that keeps a tree, followed by its attributes), is
    // a damaged file: opening it as empty would let the next save
    // overwrite what it still holds.
    if (!body_length_fits(source.header.version(),
                          round_up_to_body_alignment(source.header.data_size()),
                          source.layout.body_length) ||
        source.layout.body_length > SIZE_MAX)
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    return check_trust(source.layout, flags);
}

Status BodyReader::start() {
    started_ = true;
    unsigned char chain[kIvSize];
    if (offset_ == 0) {
        std::memcpy(chain, source_.preamble.chain(), kIvSize);
    } else if (!pread_exactly(source_.file.get(), chain, kIvSize,
                              static_cast<long long>(kPreambleSize + offset_ - kIvSize))) {
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    }
    return cipher_.start(source_.key.data(), chain).as(WALLET_DECRYPT_FAILED);
}

Status BodyReader::read(unsigned char *into, size_t length) {
    if (length == 0) return Status();
    if (!started_) {
        Status status = start();
        if (!status.ok()) return status;
    }
    bool decrypted = true;
    auto arrived = [&](size_t start, size_t bytes) {
        decrypted = cipher_.decrypt_in_place(into + start, bytes).ok();
        return decrypted;
    };
    bool read = read_in_runs(source_.file.get(), static_cast<long long>(kPreambleSize + offset_),
                             into, length, kIoRun, arrived);
    offset_ += length;
    if (read) return Status();
    return decrypted ? Status::failed(WALLET_FILE_OPEN_FAILED)
                     : Status::failed(WALLET_DECRYPT_FAILED, 0);
}

}  // namespace kuvo
