// How a file's key comes from its password: the format's own PBKDF2, or
// Argon2id with the parameters the file's key block names. The key block
// is 16 bytes in the clear before a "kuvo_wallet_mac2" trailer: the
// algorithm (1), three zero bytes, then passes, memory in KiB and lanes,
// each a little-endian u32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "progress.hpp"
#include "status.hpp"

namespace kuvo {

constexpr size_t kKeyBlockSize = 16;

struct KeyDerivation {
    enum Algorithm : uint8_t { kPbkdf2 = 0, kArgon2id = 1 };
    Algorithm algorithm = kPbkdf2;
    uint32_t passes = 0;
    uint32_t memory_kib = 0;
    uint32_t lanes = 0;

    bool hardened() const { return algorithm == kArgon2id; }
    // Whether a reader accepts these parameters: passes 1 to 64, lanes 1 to
    // 16, memory from 8 KiB a lane to 2 GiB. Anything else is refused before
    // any memory is reserved for it.
    bool acceptable() const;
    bool operator==(const KeyDerivation &) const = default;
};

// The derivation a caller of the C interface asked for; false for an
// unknown algorithm or parameters no reader would accept.
bool key_derivation_from(const wallet_key_derivation &given, KeyDerivation &out);
// The derivation a caller asked for in its options: none (NULL) is the
// format's own; parameters no reader would accept are refused.
bool take_derivation(const wallet_key_derivation *given, KeyDerivation &out);
// The same the other way.
void key_derivation_to(const KeyDerivation &derivation, wallet_key_derivation &out);

// The 16-byte key block of a hardened derivation.
void store_key_block(const KeyDerivation &derivation, unsigned char *block);
// The derivation a key block names; false when it names none a reader
// accepts (another algorithm, nonzero reserved bytes, a parameter out of
// range): the file is damaged.
bool load_key_block(const unsigned char *block, KeyDerivation &out);

// key_out (32 bytes) from the password and the file's 16-byte salt:
// PBKDF2-HMAC-SHA-256(SHA-256(password), salt, 10000) or Argon2id(password,
// salt, passes, memory, lanes), its lanes on threads of their own where the
// caller may run on more than one processor. Fails with
// WALLET_KEY_DERIVATION_FAILED (errno EINVAL for parameters no reader
// accepts and for Argon2id of an empty password, which libgcrypt refuses;
// ENOMEM when its memory could not be had). `progress` is told how a
// hardened key's derivation goes, as wallet_derivation_fn says; a cancel
// there stops it with WALLET_CANCELLED.
Status derive_key(const KeyDerivation &derivation, const unsigned char *salt,
                  unsigned char *key_out, const void *password, size_t password_length,
                  const DerivationProgress &progress = {});

// Argon2id alone, its lanes on threads or all on the calling thread.
Status derive_argon2id(const KeyDerivation &derivation, const unsigned char *salt,
                       unsigned char *key_out, const void *password, size_t password_length,
                       bool lanes_on_threads, const DerivationProgress &progress = {});

}  // namespace kuvo
