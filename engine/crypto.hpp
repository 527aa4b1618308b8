// Key derivation, random material, cipher set-up and the 32-byte header
// shared by wallet files and encrypted files.
#pragma once

#include <gcrypt.h>
#include <kuvo/wallet.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "key_derivation.hpp"
#include "status.hpp"

namespace kuvo {

constexpr size_t kKeySize = 32;
constexpr size_t kSaltSize = 16;
constexpr size_t kIvSize = 16;
constexpr unsigned kKdfIterations = 10000;
constexpr size_t kHeaderSize = 32;
constexpr size_t kPreambleSize = 64;  // salt, IV, header
constexpr size_t kCipherBlock = 16;

// A move-only AES-256-CBC cipher handle; closed on destruction. Its
// failures are libgcrypt's: WALLET_CIPHER_OPEN_FAILED, _SET_KEY_FAILED,
// _SET_IV_FAILED, _ENCRYPT_FAILED, _DECRYPT_FAILED.
class Cipher {
public:
    Cipher() = default;
    Cipher(Cipher &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Cipher(const Cipher &) = delete;
    Cipher &operator=(const Cipher &) = delete;
    ~Cipher() { close(); }

    Status open();
    // Opened under `key`, the chain starting from `iv`.
    Status start(const unsigned char *key, const unsigned char *iv);
    Status set_key(const unsigned char *key);
    Status set_iv(const unsigned char *iv);
    void close();
    Status encrypt_in_place(void *data, size_t size);
    // Encrypts `size` bytes (whole blocks) of `in` into `out`, which may
    // not overlap it: a stream copied and encrypted in one step.
    Status encrypt(void *out, const void *in, size_t size);
    Status decrypt_in_place(void *data, size_t size);

private:
    gcry_cipher_hd_t handle_ = nullptr;
};

// The header as it lies decrypted: magic, version, reserved, data size,
// entry count, little-endian.
struct wallet_header {
    unsigned char bytes[kHeaderSize] = {};

    static wallet_header make(uint64_t data_size, uint64_t entry_count,
                              uint16_t version = WALLET_FORMAT_VERSION);
    bool magic_matches() const;
    uint16_t version() const;
    bool version_supported() const;  // 200 to 299
    uint64_t data_size() const;
    uint64_t entry_count() const;
};

void ensure_crypto_ready();

// key_out = PBKDF2-HMAC-SHA-256(SHA-256(password), salt, 10000, 32).
// Fails with WALLET_KEY_DERIVATION_FAILED.
Status derive_key(const unsigned char *salt, unsigned char *key_out, const void *password,
                  size_t password_length);

// 16 random bytes, from /dev/urandom, completed by libgcrypt's nonce
// generator when the device is missing or delivers less.
void fill_random(unsigned char *buffer);

// Draws salt and IV, derives the key as `derivation` says (telling
// `progress`) and sets up `cipher` for a new file. Fails with a cipher's
// status, WALLET_KEY_DERIVATION_FAILED or WALLET_CANCELLED.
Status cipher_for_new_file(Cipher &cipher, const KeyDerivation &derivation, const void *password,
                           size_t password_length, unsigned char *key_out, unsigned char *iv_out,
                           unsigned char *salt_out, const DerivationProgress &progress);

// Sets up `cipher` for saving under a wallet's key with a newly drawn IV.
// Fails with a cipher's status.
Status cipher_for_saving(Cipher &cipher, const unsigned char *key, unsigned char *iv_out);

}  // namespace kuvo
