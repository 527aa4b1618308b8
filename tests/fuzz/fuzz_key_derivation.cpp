// The fuzz build's key derivation, linked into every fuzz target: one
// SHA-256 of salt and password instead of 10,000 rounds of PBKDF2, so that a
// target runs thousands of inputs a second. What the targets test lies
// behind the key, not in it.
#include <gcrypt.h>

#include <cstddef>

#include "crypto.hpp"

namespace kuvo {

int fuzz_derive_key(const unsigned char *salt, unsigned char *key_out, const void *password,
                    size_t password_length) {
    gcry_buffer_t parts[2] = {};
    parts[0].size = parts[0].len = kSaltSize;
    parts[0].data = const_cast<unsigned char *>(salt);
    parts[1].size = parts[1].len = password_length;
    parts[1].data = const_cast<void *>(password);
    return static_cast<int>(gcry_md_hash_buffers(GCRY_MD_SHA256, 0, key_out, parts, 2));
}

}  // namespace kuvo
