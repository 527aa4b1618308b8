// What the commands that move files share: an entry's key made from a
// path, and what became of one file of many.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "safe_name.hpp"

// An entry key: a path's base name with its terminating NUL.
struct Key {
    const char *name;
    uint32_t size;
};

inline Key key_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    return {name, static_cast<uint32_t>(std::strlen(name) + 1)};
}

// Keys come from the wallet file and need not be terminated: this is the
// printable part, up to the first NUL or the key's end.
inline std::string printable_key(const char *key, uint32_t key_size) {
    return std::string(key, strnlen(key, key_size));
}

// What became of one file of a command that works on many.
enum class Result { kDone, kSkipped, kFailed };
