// Hardened keys: Argon2id with the parameters a file's key block names,
// checked against Debian's libargon2 and Python's hmac; key blocks that no
// reader accepts refused before any memory is reserved for them; wallets
// converted both ways.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <vector>
#include <random>
#include <string>

#include "key_derivation.hpp"
#include "piece_digests.hpp"
#include "temp_dir.hpp"
#include "trailer.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

constexpr size_t kPasswordLength = sizeof kPassword - 1;
constexpr wallet_key_derivation kCheap = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 64, 1};

std::string random_bytes(size_t size, unsigned stream) {
    std::mt19937 generator(stream);
    std::string bytes(size, '\0');
    for (char &byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

const unsigned char *bytes_of(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

KeyDerivation argon2id(uint32_t passes, uint32_t memory_kib, uint32_t lanes) {
    KeyDerivation d;
    d.algorithm = KeyDerivation::kArgon2id;
    d.passes = passes;
    d.memory_kib = memory_kib;
    d.lanes = lanes;
    return d;
}

// The most memory this process has held since the mark, above what it held
// at the mark (the kernel's peak, reset through clear_refs).
class PeakMemory {
public:
    PeakMemory() {
        std::ofstream("/proc/self/clear_refs") << "5";
        start_ = field("VmRSS:");
    }
    long long kib_above_start() const { return field("VmHWM:") - start_; }

private:
    static long long field(const std::string &name) {
        std::ifstream status("/proc/self/status");
        std::string word;
        while (status >> word)
            if (word == name) {
                long long kib = 0;
                status >> kib;
                return kib;
            }
        return 0;
    }
    long long start_;
};

class HardenedKey : public WalletFiles {
protected:
    // A wallet of the engine's with one entry "k" of `value_size` bytes
    // (data size 9 + value_size), its key hardened as `derivation` says.
    std::string saved_wallet(const std::string &name, size_t value_size,
                             const wallet_key_derivation &derivation = kCheap) {
        EXPECT_EQ(WALLET_OK, wallet_create_ex(kPassword, kPasswordLength, name.c_str(), kApp,
                                              With().key_derivation(&derivation)));
        wallet_handle *handle = open(name);
        std::string value = random_bytes(value_size, static_cast<unsigned>(value_size));
        EXPECT_EQ(WALLET_OK, wallet_add_entry(handle, "k", 1, value.data(), value.size()));
        EXPECT_EQ(WALLET_OK, wallet_close(&handle));
        return read_file(path(name));
    }
    int open_status(const std::string &name, wallet_handle **handle) {
        *handle = nullptr;
        return wallet_open(handle, kPassword, kPasswordLength, name.c_str(), kApp);
    }
};

// The file format's worked example, byte for byte: built by libargon2,
// openssl and Python, its key and trailer made the same by the engine, and
// the file opened by it.
TEST_F(HardenedKey, WorkedExample) {
    const std::string salt = from_hex("000102030405060708090a0b0c0d0e0f");
    const std::string iv_hex = "101112131415161718191a1b1c1d1e1f";
    const std::string key = libargon2_key_hex("pw", salt, 2, 64, 1);
    EXPECT_EQ("c1e11355a09f02466f238641d0d5eb586bc64d48a5932ea0dcb7cb02ee714114", key);
    unsigned char engine_key[32];
    ASSERT_TRUE(derive_key(argon2id(2, 64, 1), bytes_of(salt), engine_key, "pw", 2).ok());
    EXPECT_EQ(key, to_hex(std::string(reinterpret_cast<char *>(engine_key), 32)));

    std::string records = record(std::string("hello\0", 6), "world");
    std::string plain = header_plain(records.size(), 1) + records + std::string(13, '\0');
    std::string file = salt + from_hex(iv_hex) + openssl_cbc(true, plain, key, iv_hex) +
                       key_block(2, 64, 1);
    file += python_trailer(file, key, true);
    ASSERT_EQ(160u, file.size());
    EXPECT_EQ(
        "7d065319ce7ceeb040d3cf5ae05b6a3350238672da1e54d4a52abe8fe99bdcbd"
        "f2072dfd0a0493f4136263408786a0646775e3aed37bce7db3235f317fbb2da9",
        to_hex(file.substr(32, 64)));
    EXPECT_EQ(
        "01000000020000004000000001000000"
        "6b75766f5f77616c6c65745f6d616332"
        "36f6a826f64c37b5d6355952e523f894dd5647dbf2fb92e27135ab13d09ed302",
        to_hex(file.substr(96)));

    PieceDigests digests(112);
    digests.add(0, bytes_of(file), 112);
    Trailer trailer;
    ASSERT_TRUE(make_trailer(digests, engine_key, true, trailer));
    EXPECT_EQ(to_hex(file.substr(112)),
              to_hex(std::string(reinterpret_cast<const char *>(trailer.bytes), 48)));

    run_shell("mkdir -p '" + directory() + "'");
    write_file(path("example"), file, 0600);
    wallet_handle *handle = open("example", "pw");
    ASSERT_NE(nullptr, handle);
    wallet_entry entry;
    ASSERT_EQ(1, wallet_find_entry(handle, "hello", 6, &entry));
    EXPECT_EQ("world", std::string(entry.value, entry.value_size));
    wallet_key_derivation derivation{};
    ASSERT_EQ(WALLET_OK, wallet_key_derivation_of(handle, &derivation));
    EXPECT_EQ(WALLET_KEY_DERIVATION_ARGON2ID, derivation.algorithm);
    EXPECT_EQ(2u, derivation.passes);
    EXPECT_EQ(64u, derivation.memory_kib);
    EXPECT_EQ(1u, derivation.lanes);
    wallet_close(&handle);
}

// The engine's hardened wallets of 0, 1 MiB - 80 (padded, the body then
// ends 16 bytes before the first piece does, and the key block fills the
// second piece alone) and 3 MiB of records: key and tag as libargon2 and
// Python compute them, the stream as openssl decrypts it; lanes on threads
// give the key that libargon2 gives for four lanes.
TEST_F(HardenedKey, WalletsMatchTheIndependentImplementations) {
    const wallet_key_derivation four_lanes = {WALLET_KEY_DERIVATION_ARGON2ID, 2, 256, 4};
    struct Case {
        uint64_t data_size;
        const wallet_key_derivation *derivation;
    };
    for (const Case &c :
         {Case{0, &kCheap}, Case{(1 << 20) - 80, &kCheap}, Case{3 << 20, &four_lanes}}) {
        SCOPED_TRACE(c.data_size);
        remove_tree(directory());
        std::string file;
        if (c.data_size == 0) {
            ASSERT_EQ(WALLET_OK, wallet_create_ex(kPassword, kPasswordLength, "w", kApp,
                                                  With().key_derivation(c.derivation)));
            file = read_file(path("w"));
        } else {
            file = saved_wallet("w", c.data_size - 9, *c.derivation);
        }
        const uint64_t body = (c.data_size + 31) / 32 * 32;
        ASSERT_EQ(64 + body + 16 + kTrailerSize, file.size());
        EXPECT_EQ(to_hex(key_block(c.derivation->passes, c.derivation->memory_kib,
                                   c.derivation->lanes)),
                  to_hex(file.substr(file.size() - 64, 16)));
        EXPECT_EQ("kuvo_wallet_mac2", file.substr(file.size() - 48, 16));
        EXPECT_TRUE(trailer_checks_out(file, kPassword));
        std::string plain = decrypt_independently("w");
        EXPECT_EQ(to_hex(header_plain(c.data_size, c.data_size != 0)), to_hex(plain.substr(0, 32)));
        wallet_handle *handle = open("w");
        EXPECT_EQ(c.data_size != 0 ? 1u : 0u, wallet_entry_count(handle));
        wallet_close(&handle);
    }
}

// A hardened encrypted file: its key block after the blocks, under the tag,
// as Python computes it; decrypted back by the engine.
TEST_F(HardenedKey, EncryptedFiles) {
    TempDir dir;
    for (size_t length : {size_t{0}, size_t{1500}, size_t{(1 << 20) - 64 - 1024}}) {
        SCOPED_TRACE(length);
        const std::string plain = random_bytes(length, 9);
        write_file(dir / "plain", plain);
        ::unlink((dir / "c").c_str());
        ::unlink((dir / "out").c_str());
        ASSERT_EQ(WALLET_OK,
                  wallet_encrypt_file_ex(kPassword, kPasswordLength, (dir / "plain").c_str(),
                                         (dir / "c").c_str(), With().key_derivation(&kCheap)));
        const std::string file = read_file(dir / "c");
        EXPECT_EQ(64 + (length + 1023) / 1024 * 1024 + 16 + kTrailerSize, file.size());
        EXPECT_TRUE(trailer_checks_out(file, kPassword));
        ASSERT_EQ(WALLET_OK, wallet_decrypt_file_ex(kPassword, kPasswordLength, (dir / "c").c_str(),
                                                    (dir / "out").c_str(), nullptr));
        EXPECT_TRUE(plain == read_file(dir / "out"));
    }
    const wallet_key_derivation too_few_lanes = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 64, 0};
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_encrypt_file_ex(kPassword, kPasswordLength, (dir / "plain").c_str(),
                                     (dir / "d").c_str(), With().key_derivation(&too_few_lanes)));
    EXPECT_FALSE(file_exists(dir / "d"));
}

// A changed file, one case per line: `change` turns the saved file into the
// one to open, and `expected` is what opening it gives.
struct Tampering {
    const char *name;
    std::function<std::string(std::string)> change;
    int expected;
};

std::string with_u32(std::string file, size_t from_end, uint32_t value) {
    return file.replace(file.size() - from_end, 4, le(value, 4));
}

// From the end of a hardened file: the key block's algorithm byte, passes,
// memory and lanes.
constexpr size_t kAlgorithm = 64, kPasses = 60, kMemory = 56, kLanes = 52;

std::vector<Tampering> tampering_table() {
    auto flip = [](std::string f, size_t at) {
        f[at] ^= 0x04;
        return f;
    };
    return {
        // The key block left behind gives a length no layout has.
        {"trailer cut and a body byte changed",
         [&](std::string f) { return flip(f.substr(0, f.size() - 48), 200); },
         WALLET_DECRYPT_FAILED},
        {"trailer cut whole", [](std::string f) { return f.substr(0, f.size() - 48); },
         WALLET_DECRYPT_FAILED},
        {"key block and trailer cut", [](std::string f) { return f.substr(0, f.size() - 64); },
         WALLET_WRONG_PASSWORD},
        {"passes 0", [](std::string f) { return with_u32(f, kPasses, 0); }, WALLET_DECRYPT_FAILED},
        {"passes 65", [](std::string f) { return with_u32(f, kPasses, 65); },
         WALLET_DECRYPT_FAILED},
        {"lanes 0", [](std::string f) { return with_u32(f, kLanes, 0); }, WALLET_DECRYPT_FAILED},
        {"lanes 17", [](std::string f) { return with_u32(f, kLanes, 17); }, WALLET_DECRYPT_FAILED},
        {"memory under 8 KiB a lane",
         [](std::string f) { return with_u32(with_u32(f, kLanes, 2), kMemory, 15); },
         WALLET_DECRYPT_FAILED},
        {"memory 2 GiB + 1 KiB", [](std::string f) { return with_u32(f, kMemory, (2u << 20) + 1); },
         WALLET_DECRYPT_FAILED},
        {"memory 2 GiB with lanes 17",
         [](std::string f) { return with_u32(with_u32(f, kLanes, 17), kMemory, 2u << 20); },
         WALLET_DECRYPT_FAILED},
        {"algorithm 2", [](std::string f) { return with_u32(f, kAlgorithm, 2); },
         WALLET_DECRYPT_FAILED},
        {"algorithm 0", [](std::string f) { return with_u32(f, kAlgorithm, 0); },
         WALLET_DECRYPT_FAILED},
        {"reserved byte 1",
         [](std::string f) {
             f[f.size() - kAlgorithm + 1] = 1;
             return f;
         },
         WALLET_DECRYPT_FAILED},
        {"reserved byte 3",
         [](std::string f) {
             f[f.size() - kAlgorithm + 3] = 1;
             return f;
         },
         WALLET_DECRYPT_FAILED},
        {"passes lowered to 1", [](std::string f) { return with_u32(f, kPasses, 1); },
         WALLET_WRONG_PASSWORD},
        {"memory lowered to 8 KiB", [](std::string f) { return with_u32(f, kMemory, 8); },
         WALLET_WRONG_PASSWORD},
        {"mac2 marker turned into mac1",
         [](std::string f) {
             f[f.size() - 33] = '1';
             return f;
         },
         WALLET_DECRYPT_FAILED},
    };
}

// Each refused, with nothing opened or retrieved, the file unchanged, and a
// refused key block costs no memory to speak of.
TEST_F(HardenedKey, TamperedFilesAreRefused) {
    const wallet_key_derivation saved_with = {WALLET_KEY_DERIVATION_ARGON2ID, 2, 128, 1};
    const std::string whole = saved_wallet("w", 1000, saved_with);
    for (const Tampering &c : tampering_table()) {
        SCOPED_TRACE(c.name);
        const std::string changed = c.change(whole);
        write_file(path("t"), changed, 0600);
        wallet_handle *handle = nullptr;
        PeakMemory peak;
        EXPECT_EQ(c.expected, open_status("t", &handle));
        EXPECT_LT(peak.kib_above_start(), 64 << 10);
        EXPECT_EQ(nullptr, handle);
        int found = -1;
        EXPECT_EQ(c.expected,
                  wallet_extract_entry(kPassword, kPasswordLength, "t", kApp, "k", 1, -1, &found));
        EXPECT_EQ(-1, found);
        EXPECT_EQ(-1, wallet_header_version("t", kApp, kPassword, kPasswordLength))
            << "the header is read under the key the file names, or not at all";
        EXPECT_TRUE(changed == read_file(path("t"))) << "the file is left as it was";
    }
    // And back: a file of the design's key whose marker says mac2.
    remove_tree(directory());
    create("p");
    std::string file = read_file(path("p"));
    file[file.size() - 33] = '2';
    write_file(path("p"), file, 0600);
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_DECRYPT_FAILED, open_status("p", &handle));
}

// A hardened file (built by libargon2, openssl and Python) cut or grown to
// a length no layout has is damaged, for the right password and a wrong
// one alike: it is told before any key is derived. Cut to a length that
// does fit one (its key block and trailer gone whole), it is a file of the
// older layout under the format's own key: a wrong password.
TEST_F(HardenedKey, LengthsThatFitNoLayoutAreDamageWhateverThePassword) {
    const std::string records = record(std::string("k\0", 2), random_bytes(1000, 4));
    craft_hardened("whole", header_plain(records.size(), 1) + padded_records(records), 1, 64, 1);
    const std::string wallet = read_file(path("whole"));
    const std::string plain = random_bytes(1500, 5);
    const std::string salt = from_hex(kFixtureSaltHex);
    const std::string key = libargon2_key_hex(kPassword, salt, 1, 64, 1);
    std::string sealed = salt + from_hex(kFixtureIvHex) +
                         openssl_cbc(true,
                                     header_plain(plain.size(), 0) + plain +
                                         std::string(2048 - plain.size(), '\0'),
                                     key, kFixtureIvHex) +
                         key_block(1, 64, 1);
    sealed += python_trailer(sealed, key, true);
    TempDir dir;
    const struct {
        long change;  // bytes cut (negative: grown)
        int expected;
    } lengths[] = {{1, WALLET_DECRYPT_FAILED},  {15, WALLET_DECRYPT_FAILED},
                   {17, WALLET_DECRYPT_FAILED}, {47, WALLET_DECRYPT_FAILED},
                   {49, WALLET_DECRYPT_FAILED}, {63, WALLET_DECRYPT_FAILED},
                   {16, WALLET_DECRYPT_FAILED}, {48, WALLET_DECRYPT_FAILED},
                   {-1, WALLET_DECRYPT_FAILED}, {64, WALLET_WRONG_PASSWORD}};
    for (const auto &c : lengths) {
        SCOPED_TRACE(c.change);
        write_file(path("t"),
                   wallet.substr(0, wallet.size() - c.change) +
                       std::string(c.change < 0 ? -c.change : 0, '\x33'),
                   0600);
        write_file(dir / "t", sealed.substr(0, sealed.size() - c.change) +
                                  std::string(c.change < 0 ? -c.change : 0, '\x33'));
        for (const std::string &password : {std::string(kPassword), std::string("wrong")}) {
            SCOPED_TRACE(password);
            wallet_handle *handle = nullptr;
            EXPECT_EQ(c.expected,
                      wallet_open(&handle, password.data(), password.size(), "t", kApp));
            EXPECT_EQ(nullptr, handle);
            int found = -1;
            EXPECT_EQ(c.expected, wallet_extract_entry(password.data(), password.size(), "t", kApp,
                                                       "k", 2, -1, &found));
            EXPECT_EQ(c.expected, wallet_walk_entries(password.data(), password.size(), "t", kApp,
                                                      nullptr, nullptr));
            ::unlink((dir / "out").c_str());
            EXPECT_EQ(c.expected,
                      decrypt_file(
                          password.data(), password.size(), (dir / "t").c_str(),
                          (dir / "out").c_str(), [](int, void *) { return 0; }, nullptr));
            EXPECT_FALSE(file_exists(dir / "out"));
        }
    }
}

// What a derivation told: each report's derivation and amounts, and a
// cancel at the n-th (1-based; 0: none).
struct ToldDerivation {
    struct Report {
        wallet_key_derivation derivation;
        uint64_t done, total;
    };
    std::vector<Report> reports;
    size_t cancel_at = 0;

    static int told(const wallet_key_derivation *derivation, uint64_t done, uint64_t total,
                    void *self) {
        auto &t = *static_cast<ToldDerivation *>(self);
        t.reports.push_back({*derivation, done, total});
        return t.reports.size() == t.cancel_at ? 1 : 0;
    }
    // Told first with 0, then after each quarter pass, the last with all.
    void expect_whole(const wallet_key_derivation &asked) const {
        const uint64_t total = uint64_t{asked.passes} * asked.memory_kib * 1024;
        ASSERT_EQ(asked.passes * 4 + 1, reports.size());
        for (size_t i = 0; i < reports.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(asked.algorithm, reports[i].derivation.algorithm);
            EXPECT_EQ(asked.passes, reports[i].derivation.passes);
            EXPECT_EQ(asked.memory_kib, reports[i].derivation.memory_kib);
            EXPECT_EQ(asked.lanes, reports[i].derivation.lanes);
            EXPECT_EQ(total, reports[i].total);
            EXPECT_EQ(total * i / (reports.size() - 1), reports[i].done);
        }
    }
};

// Every call that derives a hardened key tells how the derivation goes,
// before any of it and after each quarter pass, with the parameters the
// file (or the caller) names; a cancel there stops the call with nothing
// made. The format's own key, and a file refused before any key is derived
// (its length fits no layout), tell nothing.
TEST_F(HardenedKey, DerivationsAreToldAsTheyGo) {
    const wallet_key_derivation asked = {WALLET_KEY_DERIVATION_ARGON2ID, 3, 256, 2};
    saved_wallet("w", 100, asked);
    TempDir dir;
    write_file(dir / "plain", "plain");
    auto seal = [&] {
        ::unlink((dir / "c").c_str());
        return wallet_encrypt_file_ex(kPassword, kPasswordLength, (dir / "plain").c_str(),
                                      (dir / "c").c_str(), With().key_derivation(&asked));
    };
    struct Call {
        const char *name;
        std::function<int()> run;
        std::function<bool()> made_nothing;  // after a cancel
    };
    auto calls = [&](ToldDerivation &told) {
        // Made anew in each call, so that the options live as long as the
        // call does; the calls keep copies of these.
        auto with = [&told] { return With().derivation_progress(ToldDerivation::told, &told); };
        auto creating = [with, &asked] { return with().key_derivation(&asked); };
        auto nothing = [] { return true; };
        return std::vector<Call>{
            {"open",
             [&, with] {
                 wallet_handle *handle = nullptr;
                 int status = wallet_open_ex(&handle, kPassword, kPasswordLength, "w", kApp,
                                             with());
                 if (handle != nullptr) wallet_close(&handle);
                 return status;
             },
             nothing},
            {"walk",
             [&, with] {
                 return wallet_walk_entries_ex(kPassword, kPasswordLength, "w", kApp, nullptr,
                                               nullptr, with());
             },
             nothing},
            {"extract",
             [&, with] {
                 int found = 0;
                 return wallet_extract_entry_ex(kPassword, kPasswordLength, "w", kApp, "k", 1, -1,
                                                &found, with());
             },
             nothing},
            {"create",
             [&, creating] {
                 wallet_remove("n", kApp);
                 return wallet_create_ex(kPassword, kPasswordLength, "n", kApp, creating());
             },
             [] { return wallet_exists("n", kApp) != 0; }},
            {"change password",
             [&, creating] {
                 wallet_handle *handle = open("w");
                 int status = wallet_change_password_ex(handle, kPassword, kPasswordLength,
                                                        creating());
                 wallet_close(&handle);
                 return status;
             },
             nothing},
            {"decrypt",
             [&, with] {
                 ::unlink((dir / "out").c_str());
                 return wallet_decrypt_file_ex(kPassword, kPasswordLength, (dir / "c").c_str(),
                                               (dir / "out").c_str(), with());
             },
             [&] { return !file_exists(dir / "out"); }},
            {"encrypt",
             [&, creating] {
                 ::unlink((dir / "c").c_str());
                 return wallet_encrypt_file_ex(kPassword, kPasswordLength, (dir / "plain").c_str(),
                                               (dir / "c").c_str(), creating());
             },
             [&] { return !file_exists(dir / "c"); }},
        };
    };
    ASSERT_EQ(WALLET_OK, seal());
    ToldDerivation whole;
    for (const Call &call : calls(whole)) {
        SCOPED_TRACE(call.name);
        whole.reports.clear();
        ASSERT_EQ(WALLET_OK, call.run());
        whole.expect_whole(asked);
    }
    for (size_t cancel_at : {1, 2}) {
        ASSERT_EQ(WALLET_OK, seal());
        ToldDerivation cancelled;
        cancelled.cancel_at = cancel_at;
        for (const Call &call : calls(cancelled)) {
            SCOPED_TRACE(std::string(call.name) + ", cancelled at report " +
                         std::to_string(cancel_at));
            cancelled.reports.clear();
            EXPECT_EQ(WALLET_CANCELLED, call.run());
            EXPECT_EQ(cancel_at, cancelled.reports.size()) << "nothing told after the cancel";
            EXPECT_TRUE(call.made_nothing());
        }
    }
    ToldDerivation none;
    remove_tree(directory());
    create("w");
    wallet_handle *handle = nullptr;
    ASSERT_EQ(WALLET_OK, wallet_open_ex(&handle, kPassword, kPasswordLength, "w", kApp,
                                        With().derivation_progress(ToldDerivation::told, &none)));
    wallet_close(&handle);
    EXPECT_TRUE(none.reports.empty()) << "the format's own key";
    const std::string hardened = saved_wallet("h", 100, asked);
    write_file(path("h"), hardened.substr(0, hardened.size() - 1), 0600);
    EXPECT_EQ(WALLET_DECRYPT_FAILED,
              wallet_open_ex(&handle, kPassword, kPasswordLength, "h", kApp,
                             With().derivation_progress(ToldDerivation::told, &none)));
    EXPECT_TRUE(none.reports.empty()) << "a file cut by a byte";
}

// A refused key block reserves nothing for its memory: one that asks for 2
// GiB in a lane too many is refused before the derivation.
TEST_F(HardenedKey, ParametersAreCheckedBeforeAnyMemory) {
    KeyDerivation d = argon2id(1, 2u << 20, 17);
    EXPECT_FALSE(d.acceptable());
    unsigned char key[32], salt[16] = {};
    PeakMemory peak;
    Status status = derive_key(d, salt, key, "pw", 2);
    EXPECT_EQ(WALLET_KEY_DERIVATION_FAILED, status.code());
    EXPECT_EQ(EINVAL, status.error());
    EXPECT_LT(peak.kib_above_start(), 16 << 10);
    // The measure itself sees a derivation that does take its memory (more
    // than the C library ever serves from memory it holds already).
    PeakMemory working;
    ASSERT_TRUE(derive_key(argon2id(1, 96 << 10, 1), salt, key, "pw", 2).ok());
    EXPECT_GE(working.kib_above_start(), 64 << 10);
    for (const KeyDerivation &ok :
         {argon2id(1, 8, 1), argon2id(64, 128, 16), argon2id(1, 2u << 20, 1)})
        EXPECT_TRUE(ok.acceptable());
    for (const KeyDerivation &bad :
         {argon2id(0, 64, 1), argon2id(65, 64, 1), argon2id(1, 7, 1), argon2id(1, 127, 16),
          argon2id(1, (2u << 20) + 1, 1), argon2id(1, 64, 0), argon2id(1, 256, 17)})
        EXPECT_FALSE(bad.acceptable());
    // libgcrypt's Argon2 takes no empty password.
    EXPECT_EQ(WALLET_KEY_DERIVATION_FAILED,
              derive_key(argon2id(1, 64, 1), salt, key, "", 0).code());
}

// --change-password's engine side, both ways: the salt stays, the key block
// comes and goes with the derivation, and a save without a change of
// derivation keeps the key block as it is.
TEST_F(HardenedKey, ConversionsBothWays) {
    create("w");
    const std::string salt = read_file(path("w")).substr(0, 16);
    wallet_handle *handle = open("w");
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "k", 1, "v", 1));
    ASSERT_EQ(WALLET_OK,
              wallet_change_password_ex(handle, "new", 3, With().key_derivation(&kCheap)));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    std::string file = read_file(path("w"));
    EXPECT_EQ(salt, file.substr(0, 16));
    EXPECT_EQ(64u + 32 + 16 + kTrailerSize, file.size());
    EXPECT_TRUE(trailer_checks_out(file, "new"));

    handle = open("w", "new");
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "k2", 2, "v2", 2));
    ASSERT_EQ(WALLET_OK, wallet_change_password(handle, "newer", 5));  // keeps Argon2id
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    file = read_file(path("w"));
    EXPECT_EQ(to_hex(key_block(1, 64, 1)), to_hex(file.substr(file.size() - 64, 16)));
    EXPECT_TRUE(trailer_checks_out(file, "newer"));

    handle = open("w", "newer");
    const wallet_key_derivation bad = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 64, 17};
    const wallet_key_derivation unknown = {7, 1, 64, 1};
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_change_password_ex(handle, "x", 1, With().key_derivation(&bad)));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_change_password_ex(handle, "x", 1, With().key_derivation(&unknown)));
    EXPECT_EQ(WALLET_KEY_DERIVATION_FAILED,
              wallet_change_password_ex(handle, "", 0, With().key_derivation(&kCheap)));
    const wallet_key_derivation pbkdf2 = {WALLET_KEY_DERIVATION_PBKDF2, 0, 0, 0};
    ASSERT_EQ(WALLET_OK, wallet_change_password_ex(handle, kPassword, kPasswordLength,
                                                   With().key_derivation(&pbkdf2)));
    wallet_key_derivation now{};
    ASSERT_EQ(WALLET_OK, wallet_key_derivation_of(handle, &now));
    EXPECT_EQ(WALLET_KEY_DERIVATION_PBKDF2, now.algorithm);
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    file = read_file(path("w"));
    EXPECT_EQ(64u + 32 + kTrailerSize, file.size());
    EXPECT_EQ("kuvo_wallet_mac1", file.substr(file.size() - 48, 16));
    EXPECT_TRUE(trailer_checks_out(file, kPassword));
    EXPECT_EQ(salt, file.substr(0, 16));
    handle = open("w");
    EXPECT_EQ(2u, wallet_entry_count(handle));
    wallet_close(&handle);

    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_create_ex(kPassword, kPasswordLength, "x", kApp, With().key_derivation(&bad)));
    EXPECT_EQ(WALLET_ENCRYPT_FAILED,
              wallet_create_ex("", 0, "x", kApp, With().key_derivation(&kCheap)));
    EXPECT_NE(0, wallet_exists("x", kApp)) << "nothing was created";
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_key_derivation_of(nullptr, &now));
}

}  // namespace
}  // namespace kuvo::test
