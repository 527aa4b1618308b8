/*
 * Checks a path one component at a time, and lets C callers test whether a record key is such a
 * path with a terminating NUL.
 */
#include "stored_path.hpp"

#include <kuvo/wallet.h>

#include <cstring>

#include "posix_file.hpp"

namespace kuvo {

bool is_stored_path(const char *path, size_t size) {
    if (size == 0 || size > kLongestStoredPath) return false;
    for (size_t begin = 0;;) {
        const void *slash = std::memchr(path + begin, '/', size - begin);
        size_t end = slash != nullptr ? static_cast<size_t>(static_cast<const char *>(slash) - path)
                                      : size;
        // For "a/bc" the first pass has begin 0 and end 1, the second begin 2 and end 4, which
        // equals size and accepts.
        size_t length = end - begin;
        if (length > kLongestPathComponent || !is_plain_name(path + begin, length)) return false;
        if (end == size) return true;
        begin = end + 1;
        if (begin == size) return false;  // a '/' at the end
    }
}

}  // namespace kuvo

extern "C" {

int wallet_is_path_key(const void *key, uint32_t key_size) {
    // The shortest path key is one character and its NUL.
    if (key == nullptr || key_size < 2) return 0;
    const char *bytes = static_cast<const char *>(key);
    if (bytes[key_size - 1] != '\0') return 0;
    return kuvo::is_stored_path(bytes, key_size - 1) ? 1 : 0;
}

}  // extern "C"
