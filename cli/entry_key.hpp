// What the commands that move files share: an entry's key made from a
// path, and what became of one file of many.
#pragma once

#include <kuvo/wallet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "safe_name.hpp"

// An entry key: a path's base name with its terminating NUL, or a path
// below a folder (`path`: one the engine checks, see wallet_is_path_key).
struct Key {
    const char *name;
    uint32_t size;
    bool path = false;
};

inline Key key_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    return {name, static_cast<uint32_t>(std::strlen(name) + 1)};
}

// The whole argument as a key, when it is a path that may be one.
inline std::optional<Key> path_key_of(const char *argument) {
    Key key{argument, static_cast<uint32_t>(std::strlen(argument) + 1), true};
    if (std::strchr(argument, '/') == nullptr || !wallet_is_path_key(key.name, key.size))
        return std::nullopt;
    return key;
}

// The key an argument names in the wallet: the whole argument when the
// wallet holds a tree entry of exactly that path, else its base name.
inline Key key_for(const wallet_handle *handle, const char *argument) {
    std::optional<Key> whole = path_key_of(argument);
    if (whole && wallet_has_entry(handle, whole->name, whole->size)) return *whole;
    return key_of(argument);
}

// Keys come from the wallet file and need not be terminated: this is the
// printable part, up to the first NUL or the key's end.
inline std::string printable_key(const char *key, uint32_t key_size) {
    return std::string(key, strnlen(key, key_size));
}

// What became of one file of a command that works on many.
enum class Result { kDone, kSkipped, kFailed };
