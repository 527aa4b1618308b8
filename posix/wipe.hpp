// Wiping secrets (keys, passwords, plaintext) so that the compiler cannot
// drop the store as one to memory that is about to go.
#pragma once

#include <string.h>

#include <cstddef>

namespace kuvo {

inline void wipe(void *data, size_t size) {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace kuvo
