// Wallet files made and read by independent tools (openssl for AES-256-CBC,
// Python's hashlib for the key), so that the engine's format is checked
// against something other than itself.
#pragma once

#include <gtest/gtest.h>
#include <kuvo/wallet.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.hpp"
#include "test_home.hpp"

namespace kuvo::test {

inline constexpr char kApp[] = "kuvo-tests";
inline constexpr char kPassword[] = "correct horse";
// PBKDF2-HMAC-SHA256(SHA256("correct horse"), 00 01 .. 0f, 10000), by hashlib.
inline constexpr char kFixtureSaltHex[] = "000102030405060708090a0b0c0d0e0f";
inline constexpr char kFixtureKeyHex[] =
    "e5359f0135ba694a2caad6a09474a0c60957bab46ccbec9b721df65536af6599";
inline constexpr char kFixtureIvHex[] = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

std::string le(uint64_t value, int width);
std::string header_plain(uint64_t data_size, uint64_t count, uint16_t version = 200,
                         const std::string &magic = "kuvo_wallet");
// One entry record as it lies in a decrypted body.
std::string record(const std::string &key, const std::string &value);
// Damaged records, each case in one line: `record` with its key-size or
// value-size field saying `size`.
std::string with_key_size(std::string record, uint32_t size);
std::string with_value_size(std::string record, uint32_t size);
// Records padded with zeros to the body's 32-byte alignment.
std::string padded_records(const std::string &records);

// Records that a save never writes: their sizes do not fill the data
// exactly, or their number is not the entry count. Every reader refuses them.
struct UnevenRecords {
    const char *name;
    std::string records;
    uint64_t count;
};
std::vector<UnevenRecords> records_that_do_not_add_up();

// AES-256-CBC without padding, by openssl.
std::string openssl_cbc(bool encrypt, const std::string &data, const std::string &key_hex,
                        const std::string &iv_hex);
// The key for a password and salt, by Python's hashlib.
std::string python_key_hex(const std::string &password, const std::string &salt);
// The 48-byte integrity trailer of `bytes` under an AES key, by Python's
// hmac and hashlib (tests/support/trailer.py).
// With `hardened`, the trailer of a file whose key block ends `bytes`.
std::string python_trailer(const std::string &bytes, const std::string &key_hex,
                           bool hardened = false);
// Argon2id of a password and salt with these parameters, 32 bytes, by
// Debian's libargon2 (hex).
std::string libargon2_key_hex(const std::string &password, const std::string &salt, uint32_t passes,
                              uint32_t memory_kib, uint32_t lanes);
// The key block of a hardened file: Argon2id with these parameters.
std::string key_block(uint32_t passes, uint32_t memory_kib, uint32_t lanes);
// Whether a whole file (wallet or encrypted file) ends in the trailer that
// the independent implementation computes for the rest of it; for a file
// that ends in a key block and a "mac2" trailer, its key is Argon2id's by
// libargon2 with the key block's parameters.
bool trailer_checks_out(const std::string &file, const std::string &password);
// The key of a whole file as the independent implementations derive it: by
// hashlib, or by libargon2 as its key block says (hex).
std::string independent_key_hex(const std::string &file, const std::string &password);

inline constexpr size_t kTrailerSize = 48;

// The plaintext header and the padded records (or bytes) of a whole wallet
// or encrypted file, as WalletFiles::decrypt_independently reads them.
std::string decrypt_bytes_independently(const std::string &file, const std::string &password);

class WalletFiles : public ::testing::Test {
protected:
    void SetUp() override;
    std::string directory() const;
    std::string path(const std::string &name) const;
    // Writes salt, IV and openssl's encryption of header+body under the
    // fixture key, followed by the trailer if asked; the engine opens it
    // with kPassword.
    void craft(const std::string &name, const std::string &plain_header_and_body,
               bool with_trailer = false);
    // The same for a wallet whose key is Argon2id's (libargon2) with these
    // parameters: key block and "mac2" trailer follow the stream.
    void craft_hardened(const std::string &name, const std::string &plain_header_and_body,
                        uint32_t passes, uint32_t memory_kib, uint32_t lanes);
    // Reads a wallet file as a reader that knows nothing of trailers does:
    // openssl decrypts everything after the IV under the key hashlib
    // derives from the file's salt, and the plaintext header and the padded
    // records its data size announces are kept; what follows is ignored.
    std::string decrypt_independently(const std::string &name,
                                      const std::string &password = kPassword);
    void create(const std::string &name, const std::string &password = kPassword);
    // Creates the wallet and saves these entries into it, in this order.
    void save(const std::string &name,
              const std::vector<std::pair<std::string, std::string>> &entries);
    wallet_handle *open(const std::string &name, const std::string &password = kPassword,
                        unsigned flags = 0);
};

}  // namespace kuvo::test
