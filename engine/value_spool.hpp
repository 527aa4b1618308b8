// A value of unknown length (a pipe, a terminal, a file that reports no
// size) held until a save knows its size, which the new file's header
// needs before its first record: encrypted under a key drawn for it alone
// and forgotten with it, in a file beside the wallet that has no name (or a
// private hidden one), so that its plaintext never reaches a disk and
// memory stays one run whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto.hpp"
#include "posix_file.hpp"
#include "progress.hpp"
#include "secure_memory.hpp"
#include "status.hpp"

namespace kuvo {

class ValueSpool {
public:
    ValueSpool() : buffer_(kRun) {}
    ValueSpool(const ValueSpool &) = delete;
    ValueSpool &operator=(const ValueSpool &) = delete;

    // Reads everything `fd` still delivers into a new spool beside `path`.
    // WALLET_FILE_OPEN_FAILED (errno set) when it cannot be read or the
    // spool written; WALLET_INVALID_ARGUMENT (EFBIG) for 4 GiB or more.
    Status fill(int fd, const std::string &path, ProgressTarget progress);
    uint64_t size() const { return size_; }
    // Reads the value again from its start.
    Status rewind();
    // The value's next `size` bytes.
    Status read(unsigned char *out, size_t size);

private:
    static constexpr size_t kRun = size_t{1} << 20;
    Status load_run();

    NewFile file_;
    WipedBytes<kKeySize> key_;
    unsigned char iv_[kIvSize] = {};
    uint64_t size_ = 0;
    Cipher cipher_;
    WipedBuffer buffer_;
    uint64_t loaded_ = 0;   // the value's bytes loaded so far
    size_t in_buffer_ = 0;  // of them in the buffer
    size_t taken_ = 0;      // of those handed out
};

}  // namespace kuvo
