/*
 * Copies a stream into an encrypted temporary file and hands it back in order, a run at a time.
 * Both directions share one buffer and one cipher, whose state carries over from run to run, so
 * runs must be read in the order they were written. fill ends by rewinding, which leaves the spool
 * ready for read.
 */
#include "value_spool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kuvo {
namespace {

constexpr uint64_t kLargestValue = UINT32_MAX;

size_t whole_blocks(size_t size) { return (size + kCipherBlock - 1) / kCipherBlock * kCipherBlock; }

}  // namespace

Status ValueSpool::fill(int fd, const std::string &path, ProgressTarget target) {
    ensure_crypto_ready();
    fill_random(key_.data());
    fill_random(key_.data() + kIvSize);
    fill_random(iv_);
    if (!file_.create(path + ".spool", 0600)) return Status::failed(WALLET_FILE_OPEN_FAILED);
    Status status = cipher_.start(key_.data(), iv_);
    if (!status.ok()) return status;
    ProgressTeller progress(target, 0);
    for (;;) {
        bool failed = false;
        const size_t got = read_up_to(fd, buffer_.data(), kRun, failed);
        if (failed) return Status::failed(WALLET_FILE_OPEN_FAILED);
        // Tested before the run is stored: after 4095 full runs, one more full run would make
        // 4294967296, one over the limit.
        if (size_ + got > kLargestValue) return Status::failed(WALLET_INVALID_ARGUMENT, EFBIG);
        const size_t stored = whole_blocks(got);
        std::memset(buffer_.data() + got, 0, stored - got);
        status = cipher_.encrypt_in_place(buffer_.data(), stored);
        if (!status.ok()) return status;
        if (!pwrite_full(file_.get(), buffer_.data(), stored, static_cast<long long>(size_)))
            return Status::failed(WALLET_FILE_OPEN_FAILED);
        size_ += got;
        if (!progress.tell(size_)) return Status::failed(WALLET_CANCELLED, 0);
        // Only the last run may be short, which keeps each write offset a multiple of kRun. A
        // value of exactly 1 MiB takes a second pass with got at 0.
        if (got < kRun) break;
    }
    return rewind();
}

Status ValueSpool::rewind() {
    loaded_ = in_buffer_ = taken_ = 0;
    // Decryption must start over from the same IV whenever the position returns to 0.
    return cipher_.start(key_.data(), iv_);
}

Status ValueSpool::load_run() {
    const size_t run = static_cast<size_t>(std::min<uint64_t>(kRun, size_ - loaded_));
    const size_t stored = whole_blocks(run);
    if (!pread_exactly(file_.get(), buffer_.data(), stored, static_cast<long long>(loaded_)))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    Status status = cipher_.decrypt_in_place(buffer_.data(), stored);
    if (!status.ok()) return status;
    loaded_ += run;
    // The padding is decrypted too but not counted, so read never hands it out.
    in_buffer_ = run;
    taken_ = 0;
    return Status();
}

Status ValueSpool::read(unsigned char *out, size_t size) {
    while (size != 0) {
        if (taken_ == in_buffer_) {
            // Asking for more than is left fails, after the remaining bytes were already copied to
            // out.
            if (loaded_ == size_) return Status::failed(WALLET_FILE_OPEN_FAILED, EIO);
            Status status = load_run();
            if (!status.ok()) return status;
        }
        const size_t part = std::min(size, in_buffer_ - taken_);
        std::memcpy(out, buffer_.data() + taken_, part);
        taken_ += part;
        out += part;
        size -= part;
    }
    return Status();
}

}  // namespace kuvo
