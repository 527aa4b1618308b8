/*
 * Serves decrypted stretches of an on-disk body from one buffered window. Requests go through at,
 * which has load replace the window when the bytes lie outside it; holds, contains and copy split
 * longer ranges into parts and pass each through at.
 */
#include "record_walk.hpp"

#include <algorithm>
#include <cstring>

namespace kuvo {

const unsigned char *BodyWindow::at(uint64_t offset, size_t length) {
    if (offset < begin_ || offset + length > end_) {
        // An end_ of 0 means nothing is loaded; without that test a first request at offset 0
        // would pass for a continuation and load 8192 bytes instead of 4096.
        uint64_t begin = offset / kCipherBlock * kCipherBlock;
        // A window that goes on from the last one grows; one elsewhere
        // starts small again.
        next_length_ = begin == end_ && end_ != 0 ? std::min(2 * next_length_, kWindow)
                                                  : kFirstWindow;
        size_t wanted = std::max<size_t>(next_length_, offset + length - begin);
        if (!load(begin, wanted)) return nullptr;
    }
    return bytes_.data() + (offset - begin_);
}

bool BodyWindow::holds(uint64_t offset, const unsigned char *key, uint64_t size, bool &failed) {
    for (uint64_t done = 0; done < size;) {
        // Half a window leaves room for the bytes at adds in front when it rounds down to a block.
        size_t part = static_cast<size_t>(std::min<uint64_t>(size - done, kWindow / 2));
        const unsigned char *bytes = at(offset + done, part);
        // False here means unread, not different. The flag is never cleared, so callers start it
        // as false.
        if (bytes == nullptr) return !(failed = true);
        if (std::memcmp(bytes, key + done, part) != 0) return false;
        done += part;
    }
    return true;
}

bool BodyWindow::contains(uint64_t offset, uint64_t size, unsigned char byte, bool &failed) {
    for (uint64_t done = 0; done < size;) {
        size_t part = static_cast<size_t>(std::min<uint64_t>(size - done, kWindow / 2));
        const unsigned char *bytes = at(offset + done, part);
        if (bytes == nullptr) return !(failed = true);
        if (std::memchr(bytes, byte, part) != nullptr) return true;
        done += part;
    }
    return false;
}

bool BodyWindow::copy(uint64_t offset, uint64_t size, unsigned char *out) {
    for (uint64_t done = 0; done < size;) {
        size_t part = static_cast<size_t>(std::min<uint64_t>(size - done, kWindow / 2));
        const unsigned char *bytes = at(offset + done, part);
        if (bytes == nullptr) return false;
        std::memcpy(out + done, bytes, part);
        done += part;
    }
    return true;
}

// Reads and decrypts whole blocks from `begin` on: `length` bytes, less at
// the body's end.
bool BodyWindow::load(uint64_t begin, size_t length) {
    // The inner min keeps the subtraction from wrapping when begin is past the body's end; length
    // becomes 0 and the load fails.
    length = static_cast<size_t>(std::min<uint64_t>(
        {length, kWindow,
         source_.layout.body_length - std::min(begin, source_.layout.body_length)}));
    length = (length + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
    if (length == 0 || !BodyReader(source_, begin).read(bytes_.data(), length).ok()) {
        // The buffer may be partly overwritten, so the next request must load afresh.
        begin_ = end_ = 0;
        return false;
    }
    begin_ = begin;
    end_ = begin + length;
    return true;
}

}  // namespace kuvo
