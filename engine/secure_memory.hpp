// Memory for secrets that is wiped before it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "wipe.hpp"

namespace kuvo {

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

// A heap buffer for plaintext in transit, wiped before it is freed. It
// starts on a page boundary: the kernel copies to and from such a buffer
// several times faster. Allocation failure throws std::bad_alloc.
class WipedBuffer {
public:
    static constexpr size_t kAlignment = 4096;
    explicit WipedBuffer(size_t size)
        : bytes_(static_cast<unsigned char *>(std::aligned_alloc(kAlignment, rounded(size)))),
          size_(size) {
        if (bytes_ == nullptr) throw std::bad_alloc();
        std::memset(bytes_, 0, size_);
    }
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;
    ~WipedBuffer() {
        wipe(bytes_, size_);
        std::free(bytes_);
    }

    unsigned char *data() { return bytes_; }
    size_t size() const { return size_; }

private:
    static size_t rounded(size_t size) {
        return size == 0 ? kAlignment : (size + kAlignment - 1) / kAlignment * kAlignment;
    }
    unsigned char *bytes_;
    size_t size_;
};

// An allocator whose memory is wiped before it is freed: a vector of it
// leaves nothing behind when it grows or goes.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
    void deallocate(T *p, size_t n) {
        wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U> &) const {
        return true;
    }
};

using WipedVector = std::vector<unsigned char, WipingAllocator<unsigned char>>;

}  // namespace kuvo
