#include "safe_name.hpp"

#include <cstdint>
#include <cstring>

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at `bytes` (at most `available`
// bytes long) and its code point, or 0 if the first byte starts none.
// Overlong forms, surrogates and code points beyond U+10FFFF are invalid.
size_t decode(const unsigned char *bytes, size_t available, uint32_t &code_point) {
    unsigned char lead = bytes[0];
    size_t length;
    uint32_t lowest;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, lowest = 0x80, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, lowest = 0x800, code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, lowest = 0x10000, code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (available < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if (!is_continuation(bytes[i])) return 0;
        code_point = code_point << 6 | (bytes[i] & 0x3F);
    }
    bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (code_point < lowest || surrogate || code_point > 0x10FFFF) return 0;
    return length;
}

bool is_control(uint32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// The format characters (Unicode 14 category Cf: the bidirectional
// controls, the zero-width characters, U+FEFF, ...) and the line and
// paragraph separators: each can reorder or hide what a terminal shows.
constexpr struct {
    uint32_t first, last;
} kInvisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_invisible(uint32_t code_point) {
    for (const auto &range : kInvisible)
        if (code_point >= range.first && code_point <= range.last) return true;
    return false;
}

}  // namespace

std::string safe_name(const char *name, size_t size) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(name);
    std::string shown;
    shown.reserve(size);
    for (size_t at = 0; at < size;) {
        uint32_t code_point = 0;
        size_t length = decode(bytes + at, size - at, code_point);
        if (length == 0) {
            shown += '?';  // one for each byte that belongs to no character
            at += 1;
            continue;
        }
        if (is_control(code_point) || is_invisible(code_point)) {
            shown += '?';
        } else {
            shown.append(name + at, length);
        }
        at += length;
    }
    return shown;
}

std::string safe_name(const char *name) { return safe_name(name, std::strlen(name)); }
