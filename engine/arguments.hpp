// The checks of the interface's arguments that more than one call makes,
// each in one place, so that every call refuses what the others refuse
// (the header's conventions 5 and 20).
#pragma once

#include <cstddef>

namespace kuvo {

// Bytes given with their size (a key, a value): NULL stands for none, and
// only with a size of 0.
inline bool bytes_usable(const void *bytes, size_t size) { return bytes != nullptr || size == 0; }

// The password of a call that reads a file with it: NULL is the empty
// password when its length is 0.
inline bool password_to_read(const char *password, size_t length) {
    return bytes_usable(password, length);
}

// The password of a call that makes a new key with it (a new wallet or
// file, a new password): never NULL, whatever its length.
inline bool password_to_write(const char *password) { return password != nullptr; }

}  // namespace kuvo
