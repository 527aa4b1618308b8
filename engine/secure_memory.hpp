// Wiping secrets so that the compiler cannot drop the store.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string.h>

namespace kuvo {

inline void wipe(void *data, size_t size) {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

// A fixed-size secret (a digest, a key) that is wiped when it goes away.
template <size_t N>
class WipedBytes {
public:
    WipedBytes() = default;
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;
    ~WipedBytes() { wipe(bytes_.data(), N); }

    unsigned char *data() { return bytes_.data(); }
    const unsigned char *data() const { return bytes_.data(); }
    static constexpr size_t size() { return N; }

private:
    std::array<unsigned char, N> bytes_{};
};

// A heap buffer for plaintext in transit, wiped before it is freed.
// Allocation failure throws std::bad_alloc.
class WipedBuffer {
public:
    explicit WipedBuffer(size_t size) : bytes_(new unsigned char[size]()), size_(size) {}
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;
    ~WipedBuffer() { wipe(bytes_.get(), size_); }

    unsigned char *data() { return bytes_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    size_t size_;
};

}  // namespace kuvo
