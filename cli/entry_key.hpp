// What the commands that move files share: an entry's key made from a
// path, and what became of one file of many.
#pragma once

#include <kuvo/wallet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "console.hpp"
#include "safe_name.hpp"

// An entry key: a path's base name with its terminating NUL, or a path
// below a folder (`path`: one the engine checks, see wallet_is_path_key).
struct Key {
    const char *name;
    uint32_t size;
    bool path = false;
    // The whole argument as the user gave it, which the wallet may lack.
    bool whole = false;
};

inline Key key_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    return {name, static_cast<uint32_t>(std::strlen(name) + 1)};
}

// Whether any key of the wallet holds a '/': a wallet of trees.
inline bool holds_path_keys(const wallet_handle *handle) {
    wallet_iterator it{};
    while (wallet_next_entry(handle, &it))
        if (std::memchr(it.key, '/', it.key_size) != nullptr) return true;
    return false;
}

// The key an argument names in the wallet. In a wallet of trees, an
// argument with a '/' is exactly that path, held or not: a command retried
// once its entry is gone must never fall on another entry of the same base
// name. In a wallet without path keys, its base name, as ever.
inline Key key_for(const wallet_handle *handle, const char *argument) {
    if (std::strchr(argument, '/') == nullptr || !holds_path_keys(handle)) return key_of(argument);
    const auto size = static_cast<uint32_t>(std::strlen(argument) + 1);
    return {argument, size, wallet_is_path_key(argument, size) != 0, true};
}

// Keys come from the wallet file and need not be terminated: this is the
// printable part, up to the first NUL or the key's end.
inline std::string printable_key(const char *key, uint32_t key_size) {
    return std::string(key, strnlen(key, key_size));
}

// What became of one file of a command that works on many.
enum class Result { kDone, kSkipped, kFailed };
