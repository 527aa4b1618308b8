/*
 * Builds wallet files byte by byte and decrypts them with openssl and Python, so that the engine
 * is checked against other implementations and not against itself. header_plain and record, both
 * resting on le, produce plaintext, which craft encrypts under the fixture's fixed key and writes
 * out; decrypt_independently goes the other way with the salt and IV found in the file. create and
 * open do go through the engine, and SetUp clears the configuration tree they all work in.
 */
#include "wallet_fixture.hpp"

#include <unistd.h>

namespace kuvo::test {

// Lowest byte first: le(300, 2) gives 2C 01. width may be at most 8, as a shift by 64 is
// undefined.
std::string le(uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i));
    return out;
}

// 11 bytes of magic + 2 + 3 + 8 + 8 = 32. Another magic must also have 11 bytes, or the later
// fields move.
std::string header_plain(uint64_t data_size, uint64_t count, uint16_t version,
                         const std::string &magic) {
    return magic + le(version, 2) + std::string(3, '\0') + le(data_size, 8) + le(count, 8);
}

std::string record(const std::string &key, const std::string &value) {
    return le(key.size(), 4) + le(value.size(), 4) + key + value;
}

// Overwrites only the size field, so that the record lies about its length.
std::string with_key_size(std::string record, uint32_t size) {
    return record.replace(0, 4, le(size, 4));
}

std::string with_value_size(std::string record, uint32_t size) {
    return record.replace(4, 4, le(size, 4));
}

// With -nopad, data must be a multiple of 16 bytes long.
std::string openssl_cbc(bool encrypt, const std::string &data, const std::string &key_hex,
                        const std::string &iv_hex) {
    TempDir scratch;
    write_file(scratch / "in", data);
    run_shell("openssl enc -aes-256-cbc -nopad " + std::string(encrypt ? "-e" : "-d") + " -K " +
              key_hex + " -iv " + iv_hex + " -in " + (scratch / "in") + " -out " +
              (scratch / "out"));
    return read_file(scratch / "out");
}

std::string python_key_hex(const std::string &password, const std::string &salt) {
    std::string out = run_shell(
        "python3 -c 'import hashlib,sys; p=bytes.fromhex(sys.argv[1]); s=bytes.fromhex(sys.argv[2]);"
        " print(hashlib.pbkdf2_hmac(\"sha256\", hashlib.sha256(p).digest(), s, 10000, 32).hex())' " +
        to_hex(password) + " " + to_hex(salt));
    // Keeps the 64 hex digits of the 32-byte key and drops the newline.
    return out.substr(0, 64);
}

void WalletFiles::SetUp() { remove_tree(test_home() + "/.config"); }

std::string WalletFiles::directory() const {
    return wallet_directory_of(kApp);
}

std::string WalletFiles::path(const std::string &name) const {
    return directory() + "/" + name + ".kvw";
}

void WalletFiles::craft(const std::string &name, const std::string &plain) {
    run_shell("mkdir -p '" + directory() + "'");
    write_file(path(name), from_hex(kFixtureSaltHex) + from_hex(kFixtureIvHex) +
                               openssl_cbc(true, plain, kFixtureKeyHex, kFixtureIvHex),
               0600);
}

std::string WalletFiles::decrypt_independently(const std::string &name,
                                               const std::string &password) {
    std::string file = read_file(path(name));
    if (file.size() < 64) return {};
    std::string key = python_key_hex(password, file.substr(0, 16));
    return openssl_cbc(false, file.substr(32), key, to_hex(file.substr(16, 16)));
}

void WalletFiles::create(const std::string &name, const std::string &password) {
    // A failed ASSERT leaves only this function; the calling test runs on.
    ASSERT_EQ(WALLET_OK, wallet_create(password.data(), password.size(), name.c_str(), kApp));
}

wallet_handle *WalletFiles::open(const std::string &name, const std::string &password) {
    wallet_handle *handle = nullptr;
    // ASSERT cannot be used in a function that returns a value, so callers have to check for null.
    EXPECT_EQ(WALLET_OK,
              wallet_open(&handle, password.data(), password.size(), name.c_str(), kApp));
    return handle;
}

}  // namespace kuvo::test
