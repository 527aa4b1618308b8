// The one little-endian codec of the engine's file formats: the header's
// and the records' integers are all read and written through it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kuvo {

inline void store_le(unsigned char *out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint64_t load_le(const unsigned char *in, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

inline void store_u32(unsigned char *out, uint32_t value) { store_le(out, value, 4); }
inline uint32_t load_u32(const unsigned char *in) { return static_cast<uint32_t>(load_le(in, 4)); }

// Wallet bodies are padded with zeros to a multiple of this.
constexpr size_t kBodyAlignment = 32;

// `size` rounded up to the body alignment; saturates instead of wrapping.
inline uint64_t round_up_to_body_alignment(uint64_t size) {
    uint64_t rounded = (size + kBodyAlignment - 1) / kBodyAlignment * kBodyAlignment;
    return rounded < size ? size : rounded;
}

}  // namespace kuvo
