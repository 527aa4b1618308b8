#include "opened_source.hpp"

#include <fcntl.h>

#include <cstring>

#include "coding.hpp"
#include "location.hpp"
#include "run_io.hpp"
#include "tuning.hpp"

namespace kuvo {
namespace {

// The key of an opened file. It is derived once the tail has been read, so
// that a tail which carries part of what the key depends on is there.
Status derive_source_key(OpenedSource &source, const char *password, size_t password_length) {
    ensure_crypto_ready();
    return derive_key(source.preamble.salt(), source.key.data(), password, password_length);
}

Status decrypt_header(OpenedSource &source) {
    Cipher cipher;
    Status status = cipher.start(source.key.data(), source.preamble.iv());
    std::memcpy(source.header.bytes, source.preamble.bytes + kSaltSize + kIvSize, kHeaderSize);
    if (status.ok()) status = cipher.decrypt_in_place(source.header.bytes, kHeaderSize);
    return status;
}

// A file that could not be read says so; anything else is no wallet.
Status as_wallet_failure(Status status) {
    return status.code() == WALLET_FILE_OPEN_FAILED ? status : status.as(WALLET_DECRYPT_FAILED);
}

}  // namespace

Status open_source(OpenedSource &source, const std::string &path, uint64_t unit,
                   const char *password, size_t password_length) {
    source.file = open_file(path, O_RDONLY | O_NOCTTY);
    if (!source.file.valid() || ::fstat(source.file.get(), &source.info) != 0)
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (pread_full(source.file.get(), source.preamble.bytes, kPreambleSize, 0) < 0)
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (!read_layout(source.file.get(), static_cast<uint64_t>(source.info.st_size), unit,
                     source.layout))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    Status status = derive_source_key(source, password, password_length);
    return status.ok() ? decrypt_header(source) : status;
}

Status open_wallet_header(OpenedSource &source, const char *wallet_name,
                          const char *application_name, const char *password,
                          size_t password_length) {
    auto path = build_wallet_path(wallet_name, application_name);
    if (!path) return Status::failed(WALLET_FILE_OPEN_FAILED);
    return as_wallet_failure(open_source(source, *path, kBodyAlignment, password, password_length));
}

Status open_wallet_source(OpenedSource &source, const char *wallet_name,
                          const char *application_name, const char *password,
                          size_t password_length) {
    Status status = open_wallet_header(source, wallet_name, application_name, password,
                                       password_length);
    if (!status.ok()) return status;
    if (!source.header.magic_matches()) return Status::failed(WALLET_WRONG_PASSWORD, 0);
    if (!source.header.version_supported()) return Status::failed(WALLET_UNSUPPORTED_VERSION, 0);
    // Anything but a body exactly as long as the header announces, padded,
    // is a damaged file: opening it as empty would let the next save
    // overwrite what it still holds.
    if (source.info.st_size < static_cast<off_t>(kPreambleSize) ||
        source.layout.body_length != round_up_to_body_alignment(source.header.data_size()) ||
        source.layout.body_length > SIZE_MAX)
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    return Status();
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
