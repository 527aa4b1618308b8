/*
 * Builds wallet files byte by byte with tools outside the engine (the openssl command, Python,
 * libargon2), and decrypts and checks files the same way, so that tests have a second opinion on
 * the format. The plaintext goes from the header and record builders through the CBC encryption;
 * salt and IV are put before it, and a key block and trailer may follow. Reading back goes the
 * other way: the file's tail selects the key derivation, then the body is decrypted and cut to its
 * stated size. Only the create, save and open helpers go through the engine.
 */
#include "wallet_fixture.hpp"
#include "with_options.hpp"

#include <unistd.h>

#include <argon2.h>

#include <algorithm>

namespace kuvo::test {

// Lowest byte first: le(1000, 4) gives e8 03 00 00. Bytes of the value beyond the width are
// dropped, and the width may be at most 8.
std::string le(uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i));
    return out;
}

// With an 11-byte magic this comes to 32 bytes and puts the data size at offset 16, where
// decrypt_bytes_independently reads it.
std::string header_plain(uint64_t data_size, uint64_t count, uint16_t version,
                         const std::string &magic) {
    return magic + le(version, 2) + std::string(3, '\0') + le(data_size, 8) + le(count, 8);
}

// Both sizes come before the key and value, at offsets 0 and 4; the two functions below overwrite
// them there.
std::string record(const std::string &key, const std::string &value) {
    return le(key.size(), 4) + le(value.size(), 4) + key + value;
}

// Changes the stated size only; the key's bytes stay, so the record can claim more or less than it
// holds.
std::string with_key_size(std::string record, uint32_t size) {
    return record.replace(0, 4, le(size, 4));
}

std::string with_value_size(std::string record, uint32_t size) {
    return record.replace(4, 4, le(size, 4));
}

// The outer remainder keeps full blocks from growing: 33 bytes get 31 of padding, 64 get none.
std::string padded_records(const std::string &records) {
    return records + std::string((32 - records.size() % 32) % 32, '\0');
}

std::vector<UnevenRecords> records_that_do_not_add_up() {
    const std::string abc = record("a", "1") + record("b", "22") + record("c", "333");
    // The three records take 10, 11 and 12 bytes. The five zeros of the cut-short case are fewer
    // than the 8 bytes of a record's two sizes.
    return {
        {"value size runs past the data",
         record("a", "1") + with_value_size(record("b", "22"), 1000) + record("c", "333"), 3},
        {"key size runs past the data",
         record("a", "1") + with_key_size(record("b", "22"), 0xffffffffu) + record("c", "333"), 3},
        {"a head cut short", record("a", "1") + record("b", "22") + std::string(5, '\0'), 3},
        {"one record more than counted", abc, 2},
        {"one record fewer than counted", abc, 4},
        {"records under a count of 0, as in an encrypted file", abc, 0},
    };
}

// With -nopad openssl neither adds nor strips anything, so the data must be a multiple of 16 bytes
// long.
std::string openssl_cbc(bool encrypt, const std::string &data, const std::string &key_hex,
                        const std::string &iv_hex) {
    TempDir scratch;
    write_file(scratch / "in", data);
    run_shell("openssl enc -aes-256-cbc -nopad " + std::string(encrypt ? "-e" : "-d") + " -K " +
              key_hex + " -iv " + iv_hex + " -in " + (scratch / "in") + " -out " +
              (scratch / "out"));
    return read_file(scratch / "out");
}

// PBKDF2 runs over the SHA-256 digest of the password, not the password itself. Hex keeps quotes
// and zero bytes off the command line.
std::string python_key_hex(const std::string &password, const std::string &salt) {
    std::string out = run_shell(
        "python3 -c 'import hashlib,sys; p=bytes.fromhex(sys.argv[1]); s=bytes.fromhex(sys.argv[2]);"
        " print(hashlib.pbkdf2_hmac(\"sha256\", hashlib.sha256(p).digest(), s, 10000, 32).hex())' " +
        to_hex(password) + " " + to_hex(salt));
    // 32 bytes make 64 digits; the newline that print adds is cut off.
    return out.substr(0, 64);
}

std::string python_trailer(const std::string &bytes, const std::string &key_hex, bool hardened) {
    TempDir scratch;
    write_file(scratch / "data", bytes);
    std::string out = run_shell("python3 '" KUVO_TRAILER_SCRIPT "' trailer " + key_hex + " " +
                                (scratch / "data") + " " + std::to_string(bytes.size()) +
                                (hardened ? " mac2" : ""));
    return from_hex(out.substr(0, 2 * kTrailerSize));
}

// Unlike in python_key_hex, the password goes in as it is, without being hashed first.
std::string libargon2_key_hex(const std::string &password, const std::string &salt, uint32_t passes,
                              uint32_t memory_kib, uint32_t lanes) {
    unsigned char key[32];
    int result = argon2id_hash_raw(passes, memory_kib, lanes, password.data(), password.size(),
                                   salt.data(), salt.size(), key, sizeof key);
    EXPECT_EQ(ARGON2_OK, result) << argon2_error_message(result);
    return to_hex(std::string(reinterpret_cast<const char *>(key), sizeof key));
}

// Sixteen bytes; independent_key_hex looks for the leading 1 before it uses the other three
// fields.
std::string key_block(uint32_t passes, uint32_t memory_kib, uint32_t lanes) {
    return le(1, 4) + le(passes, 4) + le(memory_kib, 4) + le(lanes, 4);
}

std::string independent_key_hex(const std::string &file, const std::string &password) {
    // The size is tested first, so that the subtractions here and below cannot wrap around on a
    // short file.
    const bool hardened = file.size() >= 64 + 16 + kTrailerSize &&
                          file.compare(file.size() - kTrailerSize, 16, "kuvo_wallet_mac2") == 0;
    if (!hardened) return python_key_hex(password, file.substr(0, 16));
    const size_t block = file.size() - kTrailerSize - 16;
    // Reads from the highest byte down. The cast keeps a byte such as 0x80 from being
    // sign-extended over the rest of the value.
    auto u32 = [&](size_t at) {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(file[block + at + i]);
        return value;
    };
    if (u32(0) != 1) return std::string(64, '0');
    return libargon2_key_hex(password, file.substr(0, 16), u32(4), u32(8), u32(12));
}

// The trailer is recomputed over everything before it, key block included. The file must hold at
// least kTrailerSize bytes.
bool trailer_checks_out(const std::string &file, const std::string &password) {
    std::string covered = file.substr(0, file.size() - kTrailerSize);
    const bool hardened = file.compare(covered.size(), 16, "kuvo_wallet_mac2") == 0;
    return python_trailer(covered, independent_key_hex(file, password), hardened) ==
           file.substr(covered.size());
}

// Tests of one process share a home, so what an earlier test left there has to go first.
void WalletFiles::SetUp() { remove_tree(test_home() + "/.config"); }

std::string WalletFiles::directory() const { return wallet_directory_of(kApp); }

std::string WalletFiles::path(const std::string &name) const {
    return directory() + "/" + name + ".kvw";
}

void WalletFiles::craft(const std::string &name, const std::string &plain, bool with_trailer) {
    run_shell("mkdir -p '" + directory() + "'");
    std::string file = from_hex(kFixtureSaltHex) + from_hex(kFixtureIvHex) +
                       openssl_cbc(true, plain, kFixtureKeyHex, kFixtureIvHex);
    // Computed over the salt, IV and ciphertext, so it has to come last.
    if (with_trailer) file += python_trailer(file, kFixtureKeyHex);
    write_file(path(name), file, 0600);
}

void WalletFiles::craft_hardened(const std::string &name, const std::string &plain, uint32_t passes,
                                 uint32_t memory_kib, uint32_t lanes) {
    run_shell("mkdir -p '" + directory() + "'");
    std::string salt = from_hex(kFixtureSaltHex);
    std::string key = libargon2_key_hex(kPassword, salt, passes, memory_kib, lanes);
    std::string file = salt + from_hex(kFixtureIvHex) +
                       openssl_cbc(true, plain, key, kFixtureIvHex) +
                       key_block(passes, memory_kib, lanes);
    // The key block is already in place, so the trailer covers the Argon2 parameters too.
    file += python_trailer(file, key, true);
    write_file(path(name), file, 0600);
}

std::string WalletFiles::decrypt_independently(const std::string &name,
                                               const std::string &password) {
    return decrypt_bytes_independently(read_file(path(name)), password);
}

std::string decrypt_bytes_independently(const std::string &file, const std::string &password) {
    if (file.size() < 64) return {};
    std::string key = independent_key_hex(file, password);
    // This also decrypts any key block and trailer into meaningless bytes; in CBC they cannot
    // disturb the blocks before them, and the cut below drops them.
    std::string plain = openssl_cbc(false, file.substr(32), key, to_hex(file.substr(16, 16)));
    if (plain.size() < 32) return plain;
    uint64_t data_size = 0;
    for (int i = 7; i >= 0; --i)
        data_size = data_size << 8 | static_cast<unsigned char>(plain[16 + i]);
    // Rounds up to whole 32-byte blocks, as padded_records does: 33 becomes 64. The minimum then
    // limits a size larger than the file holds.
    uint64_t padded = (data_size + 31) / 32 * 32;
    return plain.substr(0, 32 + std::min<uint64_t>(padded, plain.size() - 32));
}

void WalletFiles::create(const std::string &name, const std::string &password) {
    ASSERT_EQ(WALLET_OK, wallet_create(password.data(), password.size(), name.c_str(), kApp));
}

void WalletFiles::save(const std::string &name,
                       const std::vector<std::pair<std::string, std::string>> &entries) {
    create(name);
    wallet_handle *handle = open(name);
    for (const auto &[key, value] : entries)
        ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, key.data(), key.size(), value.data(),
                                              static_cast<uint32_t>(value.size())));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
}

// ASSERT needs a void function, so a failed open is recorded and the test goes on. The caller
// closes the handle.
wallet_handle *WalletFiles::open(const std::string &name, const std::string &password,
                                 unsigned flags) {
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_OK, wallet_open_ex(&handle, password.data(), password.size(), name.c_str(),
                                        kApp, With().flags(flags)));
    return handle;
}

}  // namespace kuvo::test
