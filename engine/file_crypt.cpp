// Standalone encrypted files: salt (16), IV (16), encrypted header (32) whose
// data size is the plaintext length, then the plaintext in 1024-byte blocks,
// all one CBC stream. The last block is written whole, filler included.
//
// The format and the progress points are defined per 1024-byte block, but a
// CBC stream's ciphertext does not depend on how it is cut: the work is done
// in runs of many blocks, each ending at the next progress point at the
// latest, so the cipher sees large buffers and the caller sees exactly the
// reports and cancellation points of a block-by-block loop.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "crypto.hpp"
#include "guarded.hpp"
#include "posix_file.hpp"
#include "secure_memory.hpp"

namespace kuvo {
namespace {

constexpr uint64_t kBlockSize = 1024;
constexpr uint64_t kRunBlocks = 1024;  // 1 MiB per read, cipher call and write
constexpr uint64_t kPercentStep = kBlockSize * 100;

// Block count times 102400 overflows 64 bits only for lengths over 10^17
// bytes, which a damaged header can still announce.
static_assert(sizeof(void *) == 8,
              "the engine is built for 64-bit systems: its progress arithmetic uses "
              "unsigned __int128 and its sizes assume a 64-bit size_t");
__extension__ typedef unsigned __int128 uint128;

// After k full blocks of a stream of `length` bytes the progress is
// (k × 102400) ÷ length, reported only when it exceeds the last report.
class BlockProgress {
public:
    BlockProgress(uint64_t length, progress_callback callback, void *user_data)
        : length_(length), callback_(callback), user_data_(user_data) {}

    // The first block count whose progress exceeds the last report.
    uint64_t next_report() const {
        uint128 target = static_cast<uint128>(last_ + 1) * length_;
        return static_cast<uint64_t>((target + kPercentStep - 1) / kPercentStep);
    }

    // Reports after `blocks` full blocks if the value went up; true if the
    // callback asked to cancel.
    bool after(uint64_t blocks) {
        auto percent = static_cast<uint64_t>(static_cast<uint128>(blocks) *
                                             kPercentStep / length_);
        if (percent <= last_) return false;
        last_ = percent;
        return callback_(static_cast<int>(percent), user_data_) != 0;
    }

    // The closing report, made also after a cancellation; its answer does
    // not matter any more.
    void finish() { callback_(100, user_data_); }

private:
    uint64_t length_;
    uint64_t last_ = 0;
    progress_callback callback_;
    void *user_data_;
};

bool destination_exists(const char *path) {
    struct stat info;
    return ::stat(path, &info) == 0;
}

// The destination is written unnamed (or under a private temporary name)
// and appears under its name only once complete and on disk (publish): a
// failure anywhere leaves nothing there, and nothing that appeared there
// meanwhile is replaced.
bool create_destination(NewFile &destination, const char *path) {
    return destination.create(path, 0600);
}

int publish_destination(NewFile &destination, int status) {
    if (status != WALLET_OK) return status;
    return destination.publish() ? WALLET_OK : WALLET_FILE_OPEN_FAILED;
}

bool read_exactly(int fd, unsigned char *buffer, uint64_t size) {
    return read_full(fd, buffer, size) == static_cast<long long>(size);
}

bool pread_exactly(int fd, unsigned char *buffer, uint64_t size, uint64_t offset) {
    return pread_full(fd, buffer, size, static_cast<long long>(offset)) ==
           static_cast<long long>(size);
}

enum class Outcome { kDone, kCancelled, kFailed };

// Moves the full blocks through `process_run(first_block, bytes)`, one run at
// a time, reporting progress where the block-by-block loop would.
template <class ProcessRun>
Outcome stream_full_blocks(uint64_t full_blocks, BlockProgress &progress,
                           ProcessRun process_run) {
    uint64_t done = 0;
    while (done < full_blocks) {
        uint64_t stop = std::min(progress.next_report(), full_blocks);
        uint64_t run = std::min(kRunBlocks, stop - done);
        if (!process_run(done, run * kBlockSize)) return Outcome::kFailed;
        done += run;
        if (progress.after(done)) return Outcome::kCancelled;
    }
    return Outcome::kDone;
}

// Exactly `length` bytes of the source are encrypted, the length taken once
// at the start: a source that grows meanwhile adds nothing the header does
// not count, and one that shrinks is a failed read.
int encrypt_body(int source, int destination, Cipher &cipher, uint64_t length,
                 BlockProgress &progress) {
    WipedBuffer buffer(std::min(length, kRunBlocks * kBlockSize) + kBlockSize);
    auto seal_and_write = [&](uint64_t bytes) {
        return cipher.encrypt_in_place(buffer.data(), bytes) == 0 &&
               write_full(destination, buffer.data(), bytes);
    };
    auto encrypt_run = [&](uint64_t, uint64_t bytes) {
        return read_exactly(source, buffer.data(), bytes) && seal_and_write(bytes);
    };
    Outcome outcome = stream_full_blocks(length / kBlockSize, progress, encrypt_run);
    if (outcome == Outcome::kFailed) return WALLET_ENCRYPT_FAILED;
    uint64_t tail = length % kBlockSize;
    if (outcome == Outcome::kDone && tail != 0) {
        // The filler after the plaintext is zeros, never leftover bytes.
        std::memset(buffer.data() + tail, 0, kBlockSize - tail);
        if (!read_exactly(source, buffer.data(), tail) || !seal_and_write(kBlockSize))
            return WALLET_ENCRYPT_FAILED;
    }
    return WALLET_OK;
}

// Opens the source; only a regular file has a length known in advance,
// which the header must announce before the first block. O_NONBLOCK keeps a
// FIFO from blocking the open and changes nothing for a regular file.
FileDescriptor open_regular_source(const char *source_path, uint64_t &length) {
    FileDescriptor source = open_file(source_path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    struct stat info;
    if (!source.valid() || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return FileDescriptor();
    length = static_cast<uint64_t>(info.st_size);
    return source;
}

int encrypt_to(NewFile &destination, FileDescriptor &source, uint64_t length,
               Cipher &cipher, const unsigned char *salt, const unsigned char *iv,
               progress_callback callback, void *user_data) {
    ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    wallet_header header = wallet_header::make(length, 0);
    if (!write_full(destination.get(), salt, kSaltSize) ||
        !write_full(destination.get(), iv, kIvSize) ||
        cipher.encrypt_in_place(header.bytes, kHeaderSize) != 0 ||
        !write_full(destination.get(), header.bytes, kHeaderSize))
        return WALLET_ENCRYPT_FAILED;
    BlockProgress progress(length, callback, user_data);
    int status = encrypt_body(source.get(), destination.get(), cipher, length, progress);
    // A cancelled run keeps what it wrote, under the name, as designed.
    status = publish_destination(destination, status);
    if (status == WALLET_OK) progress.finish();
    return status;
}

int encrypt(const char *password, size_t password_length, const char *source_path,
            const char *destination_path, progress_callback callback, void *user_data) {
    if (destination_exists(destination_path)) return WALLET_FILE_OPEN_FAILED;
    uint64_t length = 0;
    FileDescriptor source = open_regular_source(source_path, length);
    if (!source.valid()) return WALLET_FILE_OPEN_FAILED;
    Cipher cipher;
    WipedBytes<kKeySize> key;
    unsigned char iv[kIvSize], salt[kSaltSize];
    if (cipher_for_new_file(cipher, password, password_length, key.data(), iv, salt) != 0)
        return WALLET_ENCRYPT_FAILED;
    NewFile destination;
    if (!create_destination(destination, destination_path)) return WALLET_FILE_OPEN_FAILED;
    return encrypt_to(destination, source, length, cipher, salt, iv, callback, user_data);
}

// The destination always receives exactly the announced length, or the
// operation fails: a source shorter than its header says is a failed read.
int decrypt_body(int source, int destination, Cipher &cipher, uint64_t length,
                 BlockProgress &progress) {
    WipedBuffer buffer(std::min(length, kRunBlocks * kBlockSize) + kBlockSize);
    auto open_and_write = [&](uint64_t first_block, uint64_t bytes, uint64_t keep) {
        return pread_exactly(source, buffer.data(), bytes,
                             kPreambleSize + first_block * kBlockSize) &&
               cipher.decrypt_in_place(buffer.data(), bytes) == 0 &&
               write_full(destination, buffer.data(), keep);
    };
    uint64_t full_blocks = length / kBlockSize;
    Outcome outcome = stream_full_blocks(full_blocks, progress, [&](uint64_t first, uint64_t bytes) {
        return open_and_write(first, bytes, bytes);
    });
    if (outcome == Outcome::kFailed) return WALLET_DECRYPT_FAILED;
    uint64_t tail = length % kBlockSize;
    if (outcome == Outcome::kDone && tail != 0 &&
        !open_and_write(full_blocks, kBlockSize, tail))
        return WALLET_DECRYPT_FAILED;
    return WALLET_OK;
}

int decrypt(const char *password, size_t password_length, const char *source_path,
            const char *destination_path, progress_callback callback, void *user_data) {
    if (destination_exists(destination_path)) return WALLET_FILE_OPEN_FAILED;
    FileDescriptor source = open_file(source_path, O_RDONLY | O_NOCTTY);
    if (!source.valid()) return WALLET_FILE_OPEN_FAILED;
    Cipher cipher;
    wallet_header header;
    unsigned char salt[kSaltSize];
    WipedBytes<kKeySize> key;
    if (cipher_for_existing_file(cipher, salt, key.data(), password, password_length,
                                 source.get(), header) != 0)
        return WALLET_FILE_OPEN_FAILED;
    if (!header.magic_matches() || !header.version_supported()) return WALLET_WRONG_PASSWORD;
    NewFile destination;
    if (!create_destination(destination, destination_path)) return WALLET_FILE_OPEN_FAILED;
    ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    BlockProgress progress(header.data_size(), callback, user_data);
    int status =
        decrypt_body(source.get(), destination.get(), cipher, header.data_size(), progress);
    status = publish_destination(destination, status);
    if (status == WALLET_OK) progress.finish();
    return status;
}

}  // namespace
}  // namespace kuvo

namespace kuvo {
namespace {

using FileOperation = int (*)(const char *, size_t, const char *, const char *,
                              progress_callback, void *);

// The checks and the allocation guard both interface operations share.
int run_file_operation(FileOperation operation, const char *password, size_t password_length,
                       const char *source_path, const char *destination_path,
                       progress_callback callback, void *user_data) {
    if (password == nullptr || source_path == nullptr || destination_path == nullptr)
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        return operation(password, password_length, source_path, destination_path, callback,
                         user_data);
    });
}

}  // namespace
}  // namespace kuvo

using namespace kuvo;

extern "C" {

int encrypt_file(const char *password, size_t password_length, const char *source_path,
                 const char *destination_path, progress_callback callback, void *user_data) {
    return run_file_operation(encrypt, password, password_length, source_path,
                              destination_path, callback, user_data);
}

int decrypt_file(const char *password, size_t password_length, const char *source_path,
                 const char *destination_path, progress_callback callback, void *user_data) {
    return run_file_operation(decrypt, password, password_length, source_path,
                              destination_path, callback, user_data);
}

}  // extern "C"
