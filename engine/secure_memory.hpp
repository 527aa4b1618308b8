// Wiping secrets so that the compiler cannot drop the store.
#pragma once

#include <array>
#include <cstddef>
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

}  // namespace kuvo
