// Standalone encrypted files: salt (16), IV (16), encrypted header (32) whose
// data size is the plaintext length, then the plaintext in 1024-byte blocks,
// all one CBC stream, and last the integrity trailer. The last block is
// written whole, filler included.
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
#include <utility>

#include "arguments.hpp"
#include "call_options.hpp"
#include "checked_reader.hpp"
#include "crypto.hpp"
#include "guarded.hpp"
#include "memory_file.hpp"
#include "opened_source.hpp"
#include "posix_file.hpp"
#include "piece_digests.hpp"
#include "piece_stream.hpp"
#include "progress.hpp"
#include "secure_memory.hpp"
#include "trailer.hpp"

namespace kuvo {
namespace {

constexpr uint64_t kBlockSize = 1024;
constexpr uint64_t kRunBlocks = 1024;       // 1 MiB per read, cipher call and write
constexpr size_t kEncryptionsInFlight = 8;  // pieces of encrypt_file between cipher and disk
constexpr uint64_t kPercentStep = kBlockSize * 100;

// Block count times 102400 overflows 64 bits only for lengths over 10^17
// bytes, which a damaged header can still announce.
static_assert(sizeof(void *) == 8,
              "the engine is built for 64-bit systems: its progress arithmetic uses "
              "unsigned __int128 and its sizes assume a 64-bit size_t");
__extension__ typedef unsigned __int128 uint128;

// The progress of a file's blocks, told one of two ways. The 1.0 calls'
// percent callback: after k full blocks of a stream of `length` bytes the
// progress is (k × 102400) ÷ length, reported only when it exceeds the last
// report, and a cancelled run publishes what it wrote. The _ex calls' byte
// progress: the plaintext's bytes done, once per run, and a cancel
// publishes nothing.
class BlockProgress {
public:
    BlockProgress(uint64_t length, wallet_progress_callback callback, void *user_data)
        : length_(length), callback_(callback), user_data_(user_data), bytes_({}, length) {}
    BlockProgress(uint64_t length, ProgressTarget target)
        : length_(length), bytes_(target, length) {}

    // Whether a cancelled run keeps and publishes what it wrote.
    bool keeps_cancelled_part() const { return callback_ != nullptr; }
    // True once a byte progress cancelled (before the first block, too).
    bool cancelled() const { return bytes_.cancelled(); }

    // The first block count whose progress exceeds the last report.
    uint64_t next_report() const {
        if (callback_ == nullptr) return reported_blocks_ + kRunBlocks;
        uint128 target = static_cast<uint128>(last_ + 1) * length_;
        return static_cast<uint64_t>((target + kPercentStep - 1) / kPercentStep);
    }

    // Reports after `blocks` full blocks if the value went up; true if the
    // caller asked to cancel.
    bool after(uint64_t blocks) {
        if (callback_ == nullptr) {
            reported_blocks_ = blocks;
            return !bytes_.tell(std::min(blocks * kBlockSize, length_));
        }
        auto percent = static_cast<uint64_t>(static_cast<uint128>(blocks) * kPercentStep / length_);
        if (percent <= last_) return false;
        last_ = percent;
        return callback_(static_cast<int>(percent), user_data_) != 0;
    }

    // Before the file is published: a byte progress hears of all of it,
    // and may still cancel (false).
    bool complete() { return callback_ != nullptr || bytes_.tell(length_); }

    // The percent callback's closing report, made also after a
    // cancellation; its answer does not matter any more.
    void finish() {
        if (callback_ != nullptr) callback_(100, user_data_);
    }

private:
    uint64_t length_;
    uint64_t last_ = 0;
    wallet_progress_callback callback_ = nullptr;
    void *user_data_ = nullptr;
    ProgressTeller bytes_;
    uint64_t reported_blocks_ = 0;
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

Status publish_destination(NewFile &destination) {
    return destination.publish() ? Status() : Status::failed(WALLET_FILE_OPEN_FAILED);
}

// The number of 1024-byte blocks of a plaintext of `length` bytes.
uint64_t blocks_of(uint64_t length) { return length / kBlockSize + (length % kBlockSize != 0); }

enum class Outcome { kDone, kCancelled, kFailed };

// Moves the full blocks through `process_run(bytes)`, one run at a time,
// reporting progress where the block-by-block loop would.
template <class ProcessRun>
Outcome stream_full_blocks(uint64_t full_blocks, BlockProgress &progress, ProcessRun process_run) {
    if (progress.cancelled()) return Outcome::kCancelled;
    uint64_t done = 0;
    while (done < full_blocks) {
        uint64_t stop = std::min(progress.next_report(), full_blocks);
        uint64_t run = std::min(kRunBlocks, stop - done);
        if (!process_run(run * kBlockSize)) return Outcome::kFailed;
        done += run;
        if (progress.after(done)) return Outcome::kCancelled;
    }
    return Outcome::kDone;
}

// The bytes from the last whole piece given to the workers up to `end` (a
// cancelled run's last, partial piece), written once every piece before
// them is; true if every write went through.
bool write_rest(PieceStream &pieces, PieceWriter &writer, uint64_t end) {
    pieces.wait_for_queued();
    uint64_t begin = pieces.queued() * kPieceSize;
    return end <= begin ? !writer.failed() : writer.write(pieces.at(begin), end - begin, begin);
}

// Exactly `length` bytes of the source are encrypted, the length taken once
// at the start: a source that grows meanwhile adds nothing the header does
// not count, and one that shrinks is a failed read. `pieces` holds the
// preamble already, and its workers write what it is given; a write that
// failed there stops the encryption. The source is read a few pieces ahead
// of the cipher on a thread of its own, so that the encrypting thread copies
// nothing in itself. `failure` says why it failed.
Outcome encrypt_body(int source, Cipher &cipher, uint64_t length, BlockProgress &progress,
                     PieceStream &pieces, PieceWriter &writer, Status &failure) {
    uint64_t offset = kPreambleSize, plaintext_left = length;
    PieceReader reader(source, pieces, length);
    // `bytes` of stream of which the first `plaintext_left` come from the
    // source; the filler after the plaintext is zeros, never leftover bytes.
    auto seal = [&](uint64_t bytes) {
        while (bytes > 0) {
            auto [at, size] = pieces.room(offset, bytes);
            uint64_t from_source = std::min<uint64_t>(size, plaintext_left);
            if (writer.failed()) return false;
            if (!reader.ready(offset / kPieceSize)) {
                failure = reader.failure().as(WALLET_ENCRYPT_FAILED);
                return false;
            }
            std::memset(at + from_source, 0, size - from_source);
            failure = cipher.encrypt_in_place(at, size);
            if (!failure.ok()) return false;
            pieces.placed(offset += size);
            plaintext_left -= from_source;
            bytes -= size;
        }
        return true;
    };
    Outcome outcome = stream_full_blocks(length / kBlockSize, progress, seal);
    if (outcome == Outcome::kDone && length % kBlockSize != 0 && !seal(kBlockSize))
        outcome = Outcome::kFailed;
    // Cancelled after its last block, the file is complete all the same.
    if (outcome == Outcome::kCancelled && plaintext_left == 0) outcome = Outcome::kDone;
    if (outcome == Outcome::kCancelled && !write_rest(pieces, writer, offset))
        outcome = Outcome::kFailed;
    // A failed write is the write's failure, whatever came of it after.
    if (writer.failed()) failure = writer.failure();
    return outcome;
}

// The most a source that reports no size is read into memory: the largest
// value a wallet entry can hold, as for a stream added to a wallet.
constexpr uint64_t kLargestHeldSource = UINT32_MAX;

// Opens the source; only a regular file has a length known in advance,
// which the header must announce before the first block. O_NONBLOCK keeps a
// FIFO from blocking the open and changes nothing for a regular file.
FileDescriptor open_regular_source(const char *source_path, uint64_t &length) {
    struct stat info;
    bool opened = false;
    FileDescriptor source = open_regular_file(AT_FDCWD, source_path, info, opened);
    if (source.valid()) length = static_cast<uint64_t>(info.st_size);
    return source;
}

// A regular file that reports no size (the kernel's /proc and /sys files,
// some FUSE file systems) may hold bytes all the same: it is read to its end
// into memory first, so that the header can announce its length. A read
// that fails is the source's failure (WALLET_ENCRYPT_FAILED, errno saying
// why, as for any read of the source).
Status hold_unsized_source(FileDescriptor &source, uint64_t &length) {
    if (length != 0) return Status();
    FileDescriptor held = hold_in_memory(source.get(), kLargestHeldSource, length);
    if (!held.valid()) return Status::failed(WALLET_ENCRYPT_FAILED);
    source = std::move(held);
    return Status();
}

struct NewFileSecrets {
    Cipher cipher;
    WipedBytes<kKeySize> key;
    unsigned char iv[kIvSize], salt[kSaltSize];
};

// Encrypts `length` bytes of `source` into `destination`, at its offsets
// from 0 on. The file's name and the closing report are the caller's.
Status encrypt_to(int destination, int source, uint64_t length, const KeyDerivation &derivation,
                  NewFileSecrets &secrets, BlockProgress &progress) {
    ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
    wallet_header header = wallet_header::make(length, 0);
    Status status = secrets.cipher.encrypt_in_place(header.bytes, kHeaderSize);
    if (!status.ok()) return status;
    const uint64_t blocks_end = kPreambleSize + blocks_of(length) * kBlockSize;
    // A hardened key's block follows the blocks, in the clear, under the tag.
    const uint64_t covered = blocks_end + (derivation.hardened() ? kKeyBlockSize : 0);
    // Hashing and writing a piece take about as long as encrypting it: a
    // few buffers keep the workers fed, and few stay in cache.
    PieceWriter writer(destination, WALLET_FILE_OPEN_FAILED);
    PieceStream pieces(covered, kEncryptionsInFlight, [&](size_t index) {
        uint64_t begin = uint64_t{index} * kPieceSize;
        uint64_t end = std::min<uint64_t>(begin + kPieceSize, covered);
        return writer.write(pieces.at(begin), end - begin, begin);
    });
    unsigned char *preamble = pieces.room(0, kPreambleSize).first;
    std::memcpy(preamble, secrets.salt, kSaltSize);
    std::memcpy(preamble + kSaltSize, secrets.iv, kIvSize);
    std::memcpy(preamble + kSaltSize + kIvSize, header.bytes, kHeaderSize);
    pieces.placed(kPreambleSize);
    Outcome outcome = encrypt_body(source, secrets.cipher, length, progress, pieces, writer,
                                   status);
    // A failure is never told as a success, whichever way it came.
    if (outcome == Outcome::kFailed)
        return status.ok() ? Status::failed(WALLET_ENCRYPT_FAILED, 0) : status;
    if (outcome == Outcome::kCancelled && !progress.keeps_cancelled_part())
        return Status::failed(WALLET_CANCELLED, 0);
    // A cancelled run keeps what it wrote, under the name, as designed; being
    // incomplete it gets no key block and no trailer.
    if (outcome == Outcome::kDone) {
        if (derivation.hardened()) {
            // The key block never crosses a piece: 64 + whole blocks of 1024
            // leave at least 64 bytes in the piece they end in.
            store_key_block(derivation, pieces.room(blocks_end, kKeyBlockSize).first);
            pieces.placed(covered);
        }
        Trailer trailer;
        if (!make_trailer(pieces.digests(), secrets.key.data(), derivation.hardened(), trailer))
            return writer.failed() ? writer.failure() : Status::failed(WALLET_ENCRYPT_FAILED, 0);
        if (!pwrite_full(destination, trailer.bytes, kTrailerSize, static_cast<long long>(covered)))
            return Status::failed(WALLET_FILE_OPEN_FAILED);
    }
    return progress.complete() ? Status() : Status::failed(WALLET_CANCELLED, 0);
}

// The progress of a file operation: the 1.0 calls' percent callback, or
// the _ex calls' byte progress.
struct FileProgress {
    wallet_progress_callback percent = nullptr;
    void *user_data = nullptr;
    ProgressTarget bytes;

    BlockProgress over(uint64_t length) const {
        return percent != nullptr ? BlockProgress(length, percent, user_data)
                                  : BlockProgress(length, bytes);
    }
};

Status start_new_file(NewFileSecrets &secrets, const KeyDerivation &derivation,
                      const char *password, size_t password_length,
                      const DerivationProgress &progress) {
    return cipher_for_new_file(secrets.cipher, derivation, password, password_length,
                               secrets.key.data(), secrets.iv, secrets.salt, progress)
        .as_unless_cancelled(WALLET_ENCRYPT_FAILED);
}

Status encrypt(const char *password, size_t password_length, const char *source_path,
               const char *destination_path, const KeyDerivation &derivation,
               const FileProgress &told) {
    if (destination_exists(destination_path))
        return Status::failed(WALLET_FILE_OPEN_FAILED, EEXIST);
    uint64_t length = 0;
    FileDescriptor source = open_regular_source(source_path, length);
    if (!source.valid()) return Status::failed(WALLET_FILE_OPEN_FAILED);
    Status held = hold_unsized_source(source, length);
    if (!held.ok()) return held;
    NewFileSecrets secrets;
    Status status = start_new_file(secrets, derivation, password, password_length,
                                   told.bytes.derivation);
    if (!status.ok()) return status;
    NewFile destination;
    if (!create_destination(destination, destination_path))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    BlockProgress progress = told.over(length);
    status = encrypt_to(destination.get(), source.get(), length, derivation, secrets, progress);
    if (status.ok()) status = publish_destination(destination);
    if (status.ok()) progress.finish();
    return status;
}

// The length of the regular file open at `fd`; anything else is refused.
Status regular_file_length(int fd, uint64_t &length) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return Status::failed(WALLET_FILE_OPEN_FAILED);
    if (!S_ISREG(info.st_mode))
        return Status::failed(WALLET_FILE_OPEN_FAILED, S_ISDIR(info.st_mode) ? EISDIR : 0);
    length = static_cast<uint64_t>(info.st_size);
    return Status();
}

Status encrypt_descriptor(const char *password, size_t password_length, int source, int destination,
                          const KeyDerivation &derivation, const FileProgress &told) {
    uint64_t length = 0;
    Status status = regular_file_length(source, length);
    if (!status.ok()) return status;
    NewFileSecrets secrets;
    status = start_new_file(secrets, derivation, password, password_length, told.bytes.derivation);
    if (!status.ok()) return status;
    BlockProgress progress = told.over(length);
    status = encrypt_to(destination, source, length, derivation, secrets, progress);
    if (status.ok()) progress.finish();
    return status;
}

// Checks an encrypted file that open_source (or open_source_descriptor)
// opened with the status `status`: the password, that it is no wallet (an
// entry count of 0) and its blocks are exactly those the header announces,
// then that it has a trailer unless the caller trusts one without.
Status check_encrypted(const OpenedSource &opened, Status status, unsigned flags) {
    // A damaged tail is damage, a hardened key's memory an allocation, a
    // cancelled derivation the caller's wish.
    if ((status.code() == WALLET_DECRYPT_FAILED && status.error() == 0) ||
        status.code() == WALLET_OUT_OF_MEMORY || status.code() == WALLET_CANCELLED)
        return status;
    if (!status.ok()) return status.as(WALLET_FILE_OPEN_FAILED);
    if (!opened.shows_magic() || !opened.header.version_supported())
        return Status::failed(WALLET_WRONG_PASSWORD, 0);
    // A wallet decrypts with its password too, and a wallet whose padded
    // records happen to fill whole blocks also has the length of a file:
    // its entry count tells it apart (a file's is 0), so that its raw
    // records are never written out as a plaintext.
    uint64_t body = opened.layout.body_length;
    if (opened.header.entry_count() != 0 || body % kBlockSize != 0 ||
        body / kBlockSize != blocks_of(opened.header.data_size()))
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    return check_trust(opened.layout, flags);
}

// Decrypts a file: under a trailer this thread reads it a piece at a time,
// and the worker that has hashed a piece decrypts it in place (CBC needs
// only the ciphertext block before it, kept aside by the reader) and writes
// its plaintext where it belongs in the destination. A cancellation still
// reads and hashes the rest; what was written past the cancelled block is
// cut off before anything is published. A file without a trailer is read
// and decrypted on this thread, each piece written once it is in.
class CheckedDecryption {
public:
    CheckedDecryption(OpenedSource &opened, int destination)
        : destination_(destination),
          length_(opened.header.data_size()),
          writer_(destination, WALLET_FILE_OPEN_FAILED),
          reader_(opened, CheckedReader::Pieces::kDecrypted,
                  [this](size_t index) { return write_piece(index); }) {}

    // Reads, checks and writes the whole file; a write that failed stops
    // the reading.
    Status run(BlockProgress &progress) {
        uint64_t read = kPreambleSize;
        Outcome outcome = stream_full_blocks(length_ / kBlockSize, progress, [&](uint64_t bytes) {
            read += bytes;
            return !writer_.failed() && reader_.read_to(read);
        });
        if (outcome == Outcome::kCancelled && !progress.keeps_cancelled_part()) {
            reader_.stop();
            return Status::failed(WALLET_CANCELLED, 0);
        }
        if (outcome == Outcome::kCancelled) written_limit_ = read - kPreambleSize;
        if (outcome == Outcome::kFailed || writer_.failed() || !reader_.read_rest().ok()) {
            // Stopped early: the pieces given to the workers are done with
            // before the failure is told.
            reader_.stop();
            return failure();
        }
        bool matches = reader_.tag_matches();
        if (writer_.failed()) return writer_.failure();
        if (!matches) return Status::failed(WALLET_DECRYPT_FAILED, 0);
        if (written_limit_ != length_ &&
            ::ftruncate(destination_, static_cast<off_t>(written_limit_)) != 0)
            return Status::failed(WALLET_FILE_OPEN_FAILED);
        return Status();
    }

private:
    // Why the run stopped early: a failed write, else a failed read. A
    // write is preferred since it fails the reading too.
    Status failure() const {
        if (writer_.failed()) return writer_.failure();
        if (reader_.failure().ok()) return Status::failed(WALLET_DECRYPT_FAILED, 0);
        return reader_.failure();
    }

    bool write_piece(size_t index) {
        auto [begin, end] = reader_.body_range(index);
        uint64_t keep = std::min(end, length_) > begin ? std::min(end, length_) - begin : 0;
        return writer_.write(reader_.body_of(index), keep, begin);
    }

    int destination_;
    uint64_t length_;
    uint64_t written_limit_ = length_;
    PieceWriter writer_;
    CheckedReader reader_;  // last: its workers stop before the members they use go
};

// Decrypts the checked file into `destination`, at its offsets from 0 on;
// under a trailer WALLET_OK means that the tag matched. The file's name
// and the closing report are the caller's.
Status decrypt_to(int destination, OpenedSource &opened, BlockProgress &progress) {
    ::posix_fadvise(opened.file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Status status = CheckedDecryption(opened, destination).run(progress);
    if (!status.ok()) return status;
    return progress.complete() ? Status() : Status::failed(WALLET_CANCELLED, 0);
}

Status decrypt(const char *password, size_t password_length, const char *source_path,
               const char *destination_path, unsigned flags, const FileProgress &told) {
    if (destination_exists(destination_path))
        return Status::failed(WALLET_FILE_OPEN_FAILED, EEXIST);
    OpenedSource opened;
    Status status = check_encrypted(opened,
                                    open_source(opened, source_path, kBlockSize, password,
                                                password_length, told.bytes.derivation),
                                    flags);
    if (!status.ok()) return status;
    NewFile destination;
    if (!create_destination(destination, destination_path))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    BlockProgress progress = told.over(opened.header.data_size());
    // Nothing appears under the destination's name unless the tag matched.
    status = decrypt_to(destination.get(), opened, progress);
    if (status.ok()) status = publish_destination(destination);
    if (status.ok()) progress.finish();
    return status;
}

Status decrypt_descriptor(const char *password, size_t password_length, int source, int destination,
                          unsigned flags, const FileProgress &told) {
    OpenedSource opened;
    Status status = check_encrypted(opened,
                                    open_source_descriptor(opened, source, kBlockSize, password,
                                                           password_length, told.bytes.derivation),
                                    flags);
    if (!status.ok()) return status;
    BlockProgress progress = told.over(opened.header.data_size());
    status = decrypt_to(destination, opened, progress);
    if (status.ok()) progress.finish();
    return status;
}

}  // namespace
}  // namespace kuvo

namespace kuvo {
namespace {

// The checks and the allocation guard the interface operations share.
template <class Operation>
int run_file_operation(const char *password, const char *source_path, const char *destination_path,
                       Operation operation) {
    if (!password_to_write(password) || source_path == nullptr || destination_path == nullptr)
        return WALLET_INVALID_ARGUMENT;
    return guarded(operation);
}

}  // namespace
}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_encrypt_file(const char *password, size_t password_length, const char *source_path,
                        const char *destination_path, wallet_progress_callback callback,
                        void *user_data) {
    if (callback == nullptr) return WALLET_INVALID_ARGUMENT;
    return run_file_operation(password, source_path, destination_path, [&] {
        return encrypt(password, password_length, source_path, destination_path, KeyDerivation{},
                       FileProgress{callback, user_data, {}});
    });
}

int wallet_encrypt_file_ex(const char *password, size_t password_length, const char *source_path,
                           const char *destination_path, const wallet_options *options) {
    CallOptions taken;
    KeyDerivation chosen;
    if (!read_options(options, 0, taken) ||
        (taken.key_derivation != nullptr && !key_derivation_from(*taken.key_derivation, chosen)))
        return WALLET_INVALID_ARGUMENT;
    return run_file_operation(password, source_path, destination_path, [&] {
        return encrypt(password, password_length, source_path, destination_path, chosen,
                       FileProgress{nullptr, nullptr, taken.progress});
    });
}

int wallet_decrypt_file(const char *password, size_t password_length, const char *source_path,
                        const char *destination_path, wallet_progress_callback callback,
                        void *user_data) {
    if (callback == nullptr) return WALLET_INVALID_ARGUMENT;
    return run_file_operation(password, source_path, destination_path, [&] {
        return decrypt(password, password_length, source_path, destination_path, 0,
                       FileProgress{callback, user_data, {}});
    });
}

int wallet_decrypt_file_ex(const char *password, size_t password_length, const char *source_path,
                           const char *destination_path, const wallet_options *options) {
    CallOptions taken;
    if (!read_options(options, WALLET_TRUST_LEGACY, taken)) return WALLET_INVALID_ARGUMENT;
    return run_file_operation(password, source_path, destination_path, [&] {
        return decrypt(password, password_length, source_path, destination_path, taken.flags,
                       FileProgress{nullptr, nullptr, taken.progress});
    });
}

int wallet_encrypt_descriptor_ex(const char *password, size_t password_length, int source_fd,
                                 int destination_fd, const wallet_options *options) {
    CallOptions taken;
    KeyDerivation chosen;
    if (!read_options(options, 0, taken) ||
        (taken.key_derivation != nullptr && !key_derivation_from(*taken.key_derivation, chosen)))
        return WALLET_INVALID_ARGUMENT;
    if (!password_to_write(password) || source_fd < 0 || destination_fd < 0)
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        return encrypt_descriptor(password, password_length, source_fd, destination_fd, chosen,
                                  FileProgress{nullptr, nullptr, taken.progress});
    });
}

int wallet_decrypt_descriptor_ex(const char *password, size_t password_length, int source_fd,
                                 int destination_fd, const wallet_options *options) {
    CallOptions taken;
    if (!read_options(options, WALLET_TRUST_LEGACY, taken) || !password_to_write(password) ||
        source_fd < 0 || destination_fd < 0)
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        return decrypt_descriptor(password, password_length, source_fd, destination_fd, taken.flags,
                                  FileProgress{nullptr, nullptr, taken.progress});
    });
}

}  // extern "C"
