/*
 * Wraps libgcrypt for wallet and encrypted files: it derives keys, draws salts and IVs, runs the
 * AES-256-CBC cipher, and packs and reads the 32-byte header. The two functions at the end tie
 * this together: they make libgcrypt ready, draw the random bytes, get or take a key, and start
 * the cipher with it. Failures of libgcrypt come back as a Status with an engine code and an errno
 * of 0. The header code touches only its own bytes and needs no set-up.
 */
#include "crypto.hpp"

#include <fcntl.h>

#include <cstring>

#include <kuvo/wallet.h>

#include "coding.hpp"
#include "posix_file.hpp"
#include "secure_memory.hpp"

namespace kuvo {
namespace {

constexpr char kMagic[] = "kuvo_wallet";
// Without the terminating NUL this is 11 bytes, so the version at offset 11 follows the magic
// directly.
constexpr size_t kMagicSize = sizeof kMagic - 1;
// Where the header's fields lie.
constexpr size_t kVersionAt = 11, kDataSizeAt = 16, kEntryCountAt = 24;

}  // namespace

namespace {

// libgcrypt reports through its own codes, not errno.
Status from_gcrypt(gcry_error_t error, int code) {
    return error == 0 ? Status() : Status::failed(code, 0);
}

}  // namespace

// Closing first lets a cipher be opened again without leaking the handle it held.
Status Cipher::open() {
    close();
    return from_gcrypt(gcry_cipher_open(&handle_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CBC, 0),
                       WALLET_CIPHER_OPEN_FAILED);
}

Status Cipher::set_key(const unsigned char *key) {
    return from_gcrypt(gcry_cipher_setkey(handle_, key, kKeySize), WALLET_SET_KEY_FAILED);
}

// Restarts the CBC chain under the key already set; the handle must be open.
Status Cipher::set_iv(const unsigned char *iv) {
    return from_gcrypt(gcry_cipher_setiv(handle_, iv, kIvSize), WALLET_SET_IV_FAILED);
}

// Stops at the first step that fails and returns that step's code. A handle opened before the
// failure stays with the object until close() or the destructor.
Status Cipher::start(const unsigned char *key, const unsigned char *iv) {
    Status status = open();
    if (status.ok()) status = set_key(key);
    if (status.ok()) status = set_iv(iv);
    return status;
}

void Cipher::close() {
    if (handle_ != nullptr) gcry_cipher_close(std::exchange(handle_, nullptr));
}

// A null input of length 0 is libgcrypt's way to ask for work in place. No padding is added, so
// `size` must be a multiple of 16. The chain runs on from call to call, so a long body can be
// encrypted in successive pieces.
Status Cipher::encrypt_in_place(void *data, size_t size) {
    return from_gcrypt(gcry_cipher_encrypt(handle_, data, size, nullptr, 0), WALLET_ENCRYPT_FAILED);
}

Status Cipher::encrypt(void *out, const void *in, size_t size) {
    return from_gcrypt(gcry_cipher_encrypt(handle_, out, size, in, size), WALLET_ENCRYPT_FAILED);
}

Status Cipher::decrypt_in_place(void *data, size_t size) {
    return from_gcrypt(gcry_cipher_decrypt(handle_, data, size, nullptr, 0), WALLET_DECRYPT_FAILED);
}

// The bytes start as zeros, so 13 to 15, between the version and the data size, stay zero. A
// version of 200 is stored as C8 00 at offsets 11 and 12.
wallet_header wallet_header::make(uint64_t data_size, uint64_t entry_count, uint16_t version) {
    wallet_header header;
    std::memcpy(header.bytes, kMagic, kMagicSize);
    store_le(header.bytes + kVersionAt, version, 2);
    store_le(header.bytes + kDataSizeAt, data_size, 8);
    store_le(header.bytes + kEntryCountAt, entry_count, 8);
    return header;
}

bool wallet_header::magic_matches() const { return std::memcmp(bytes, kMagic, kMagicSize) == 0; }
uint16_t wallet_header::version() const {
    return static_cast<uint16_t>(load_le(bytes + kVersionAt, 2));
}
bool wallet_header::version_supported() const {
    // The cast back to 16 bits makes one comparison check both ends: 199 gives -1, which wraps to
    // 65535 and fails, 299 gives 99 and passes, 300 gives 100 and fails.
    return static_cast<uint16_t>(version() - 200) <= 99;
}
uint64_t wallet_header::data_size() const { return load_le(bytes + kDataSizeAt, 8); }
uint64_t wallet_header::entry_count() const { return load_le(bytes + kEntryCountAt, 8); }

void ensure_crypto_ready() {
    // Once per process, also when threads open their first wallets at the
    // same time; a host that initialised libgcrypt itself is left alone.
    static const bool ready = [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
        // This call also initialises the library, so it comes before the other settings.
        gcry_check_version(nullptr);
        // The engine prints nothing: a user who may not lock memory must
        // not see libgcrypt's "using insecure memory" warning.
        gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
}

#ifdef KUVO_FUZZ_KEY_DERIVATION
// Supplied by the fuzz targets, in the fuzz build only.
int fuzz_derive_key(const unsigned char *salt, unsigned char *key_out, const void *password,
                    size_t password_length);
#endif

// The password is first hashed to 32 bytes, and that digest, not the password, goes into PBKDF2.
// Changing the hash, the iteration count or a size yields another key for the same password, so
// existing files would no longer open.
Status derive_key(const unsigned char *salt, unsigned char *key_out, const void *password,
                  size_t password_length) {
#ifdef KUVO_FUZZ_KEY_DERIVATION
    return from_gcrypt(fuzz_derive_key(salt, key_out, password, password_length),
                       WALLET_KEY_DERIVATION_FAILED);
#endif
    gcry_md_hd_t md = nullptr;
    gcry_error_t error = gcry_md_open(&md, GCRY_MD_SHA256, GCRY_MD_FLAG_SECURE);
    if (error) return from_gcrypt(error, WALLET_KEY_DERIVATION_FAILED);
    gcry_md_write(md, password, password_length);
    gcry_md_final(md);
    const unsigned char *computed = gcry_md_read(md, GCRY_MD_SHA256);
    if (computed == nullptr) {
        gcry_md_close(md);
        return Status::failed(WALLET_KEY_DERIVATION_FAILED, 0);
    }
    WipedBytes<32> digest;
    // `computed` points into the digest handle's own memory, so it is copied before the handle is
    // closed.
    std::memcpy(digest.data(), computed, digest.size());
    gcry_md_close(md);  // secure memory is wiped by libgcrypt on release
    return from_gcrypt(gcry_kdf_derive(digest.data(), digest.size(), GCRY_KDF_PBKDF2,
                                       GCRY_MD_SHA256, salt, kSaltSize, kKdfIterations, kKeySize,
                                       key_out),
                       WALLET_KEY_DERIVATION_FAILED);
}

// `buffer` must hold 16 bytes, the size of both a salt and an IV. A short read is kept and only
// the rest is filled: after 10 bytes from the device, the generator supplies the last 6.
void fill_random(unsigned char *buffer) {
    long long got = 0;
    FileDescriptor device = open_file("/dev/urandom", O_RDONLY);
    if (device.valid()) got = read_full(device.get(), buffer, 16);
    // A failed read counts as nothing read; a negative count would move the fill to before the
    // buffer.
    if (got < 0) got = 0;
    if (got < 16) {
        ensure_crypto_ready();
        gcry_create_nonce(buffer + got, static_cast<size_t>(16 - got));
    }
}

// The salt is drawn before the derivation because the key depends on it. If the derivation fails
// or is cancelled, `salt_out` is already filled, but no IV is drawn and the cipher is not started.
Status cipher_for_new_file(Cipher &cipher, const KeyDerivation &derivation, const void *password,
                           size_t password_length, unsigned char *key_out, unsigned char *iv_out,
                           unsigned char *salt_out, const DerivationProgress &progress) {
    ensure_crypto_ready();
    fill_random(salt_out);
    Status derived = derive_key(derivation, salt_out, key_out, password, password_length, progress);
    if (!derived.ok()) return derived;
    fill_random(iv_out);
    return cipher.start(key_out, iv_out);
}

// The key stays the same from save to save, so the IV must be new: with both repeated, CBC would
// turn equal beginnings of two bodies into equal ciphertext.
Status cipher_for_saving(Cipher &cipher, const unsigned char *key, unsigned char *iv_out) {
    ensure_crypto_ready();
    fill_random(iv_out);
    return cipher.start(key, iv_out);
}

}  // namespace kuvo
