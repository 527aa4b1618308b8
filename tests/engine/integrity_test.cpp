// The integrity trailer of wallets and encrypted files: made as an
// independent implementation (Python's hmac and hashlib) makes it, checked
// before anything is used, and absent only from files of the older layout.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>

#include "child_process.hpp"
#include "temp_dir.hpp"
#include "trailer.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

std::string random_bytes(size_t size, unsigned stream) {
    std::mt19937 generator(stream);
    std::string bytes(size, '\0');
    for (char &byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

std::string zeros(size_t size) { return std::string(size, '\0'); }

// The first 47 bytes of a file whose first header block, under the fixture
// key, decrypts to the magic when its lost 48th byte is read as zero: the
// IV is chosen to make it so (IV = D(K, C) xor P for a block C ending in 0).
std::string cut_where_zero_would_show_the_magic(uint64_t data_size) {
    const std::string block = std::string(15, '\x5a') + std::string(1, '\0');
    const std::string decrypted = openssl_cbc(false, block, kFixtureKeyHex, to_hex(zeros(16)));
    const std::string plain = header_plain(data_size, 0).substr(0, 16);
    std::string iv(16, '\0');
    for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<char>(decrypted[i] ^ plain[i]);
    return from_hex(kFixtureSaltHex) + iv + block;
}

class Integrity : public WalletFiles {
protected:
    // A wallet of the engine's with one entry of `value_size` bytes under
    // key "k": its data size is 9 + value_size.
    std::string saved_wallet(const std::string &name, size_t value_size) {
        create(name);
        wallet_handle *handle = open(name);
        std::string value = random_bytes(value_size, static_cast<unsigned>(value_size));
        EXPECT_EQ(WALLET_OK, wallet_add_entry(handle, "k", 1, value.data(), value.size()));
        EXPECT_EQ(WALLET_OK, wallet_close(&handle));
        return read_file(path(name));
    }
    int open_status(const std::string &name, wallet_handle **handle) {
        *handle = nullptr;
        return wallet_open(handle, kPassword, sizeof kPassword - 1, name.c_str(), kApp);
    }
};

// The example of the file format's description, byte for byte: the file
// built by openssl and Python, its trailer made the same by the engine, and
// the file opened by it.
TEST_F(Integrity, WorkedExample) {
    const std::string salt = from_hex("000102030405060708090a0b0c0d0e0f");
    const std::string iv = from_hex("101112131415161718191a1b1c1d1e1f");
    const std::string key = python_key_hex("pw", salt);
    std::string records = record(std::string("hello\0", 6), "world");
    std::string file = salt + iv +
                       openssl_cbc(true, header_plain(records.size(), 1) + records + zeros(13), key,
                                   to_hex(iv));
    file += python_trailer(file, key);
    ASSERT_EQ(144u, file.size());
    EXPECT_EQ(
        "2301e317542f08384f824334c999cb807b141cf7fb597c55b421585c738c3650"
        "554ba4d412e14b0589cb7e2b19678ebdcee8b4f1f9af586830685a3dd7ebc229",
        to_hex(file.substr(32, 64)));
    EXPECT_EQ(
        "6b75766f5f77616c6c65745f6d616331"
        "bee7888aea178c23dabbdc63edf925ea49b66fe006870bfb12a3ed232bfd72bc",
        to_hex(file.substr(96)));
    EXPECT_EQ("29232f0ba03de463eb98e2b382d6dd173a7b87ea49dfdafa3685edf7b0dbd785",
              run_shell("python3 '" KUVO_TRAILER_SCRIPT "' mac-key " + key).substr(0, 64));

    PieceDigests digests(96);
    digests.add(0, reinterpret_cast<const unsigned char *>(file.data()), 96);
    Trailer trailer;
    ASSERT_TRUE(make_trailer(digests, reinterpret_cast<const unsigned char *>(from_hex(key).data()),
                             false, trailer));
    EXPECT_EQ(to_hex(file.substr(96)),
              to_hex(std::string(reinterpret_cast<const char *>(trailer.bytes), 48)));

    run_shell("mkdir -p '" + directory() + "'");
    write_file(path("example"), file, 0600);
    wallet_handle *handle = nullptr;
    ASSERT_EQ(WALLET_OK, wallet_open(&handle, "pw", 2, "example", kApp));
    wallet_entry entry;
    ASSERT_EQ(1, wallet_find_entry(handle, "hello", 6, &entry));
    EXPECT_EQ("world", std::string(entry.value, entry.value_size));
    wallet_close(&handle);
    EXPECT_EQ(200, wallet_header_version("example", kApp, "pw", 2));
}

// Every save's tag, checked by the independent implementation, for bodies
// on either side of the 1 MiB pieces, and read back as a reader that knows
// nothing of the trailer reads it.
TEST_F(Integrity, TagsOfSavedWalletsCheckOut) {
    const size_t sizes[] = {0, 9, (1 << 20) - 64, (1 << 20) + 1, 20 << 20};
    for (size_t data_size : sizes) {
        SCOPED_TRACE(data_size);
        wallet_remove("w", kApp);
        std::string file = data_size == 0 ? (create("w"), read_file(path("w")))
                                          : saved_wallet("w", data_size - 9);
        EXPECT_EQ(64 + (data_size + 31) / 32 * 32 + kTrailerSize, file.size());
        EXPECT_TRUE(trailer_checks_out(file, kPassword));
        std::string plain = decrypt_independently("w");
        EXPECT_EQ(to_hex(header_plain(data_size, data_size != 0)), to_hex(plain.substr(0, 32)));
        wallet_handle *handle = open("w");
        EXPECT_EQ(data_size != 0 ? 1u : 0u, wallet_entry_count(handle));
        wallet_close(&handle);
    }
}

// A damaged file, one case per line: `damage` turns the file into the one
// to open.
struct Damage {
    const char *name;
    std::function<std::string(const std::string &)> damage;
    // A trailer cut off whole leaves a file of the older layout: refused for
    // that, and read only when trusted.
    bool still_opens;
};

std::string flipped(std::string file, size_t at) {
    file[at] ^= 0x04;
    return file;
}

std::vector<Damage> damage_table() {
    // The IV's bytes 13 to 15 lie over the header's reserved bytes, which
    // decrypt without complaint: only the tag sees the change.
    return {
        {"IV over the reserved bytes", [](auto f) { return flipped(f, 16 + 14); }, false},
        {"second block of the header", [](auto f) { return flipped(f, 48 + 3); }, false},
        {"middle of the body", [](auto f) { return flipped(f, f.size() / 2); }, false},
        {"end of the body", [](auto f) { return flipped(f, f.size() - 49); }, false},
        {"marker", [](auto f) { return flipped(f, f.size() - 40); }, false},
        {"tag", [](auto f) { return flipped(f, f.size() - 1); }, false},
        {"cut by 1", [](auto f) { return f.substr(0, f.size() - 1); }, false},
        {"cut by 16", [](auto f) { return f.substr(0, f.size() - 16); }, false},
        {"cut by 47", [](auto f) { return f.substr(0, f.size() - 47); }, false},
        {"trailer cut off whole", [](auto f) { return f.substr(0, f.size() - 48); }, true},
        {"trailer with 32 stray bytes after it", [](auto f) { return f + zeros(32); }, false},
    };
}

int count_entries(void *count, const void *, uint32_t, uint32_t) {
    ++*static_cast<int *>(count);
    return 0;
}

// How a walk of the entries where they lie ends, and how many it handed on.
std::pair<int, int> walk(const char *name, unsigned flags = 0) {
    int count = 0;
    int status = wallet_walk_entries_ex(kPassword, sizeof kPassword - 1, name, kApp, count_entries,
                                        &count, With().flags(flags));
    return {status, count};
}

// Refused by an opening, by an extraction of the entry and by a walk of
// the entries alike (the walk handing on none of them).
TEST_F(Integrity, DamagedWalletsAreRefused) {
    const std::string whole = saved_wallet("w", 3 << 20);
    for (const Damage &c : damage_table()) {
        SCOPED_TRACE(c.name);
        const std::string damaged = c.damage(whole);
        write_file(path("d"), damaged, 0600);
        wallet_handle *handle = nullptr;
        int status = open_status("d", &handle);
        int found = -1;
        int extracted = wallet_extract_entry(kPassword, sizeof kPassword - 1, "d", kApp, "k", 1, -1,
                                             &found);
        if (c.still_opens) {
            EXPECT_EQ(WALLET_NO_TRAILER, status);
            EXPECT_EQ(nullptr, handle);
            EXPECT_EQ(WALLET_NO_TRAILER, extracted);
            EXPECT_EQ(-1, found);
            status = wallet_open_ex(&handle, kPassword, sizeof kPassword - 1, "d", kApp,
                                    With().flags(WALLET_TRUST_LEGACY));
            extracted = wallet_extract_entry_ex(kPassword, sizeof kPassword - 1, "d", kApp, "k", 1,
                                                -1, &found, With().flags(WALLET_TRUST_LEGACY));
            EXPECT_EQ(WALLET_OK, status);
            wallet_close(&handle);
            EXPECT_EQ(WALLET_OK, extracted);
            EXPECT_EQ(1, found);
            EXPECT_EQ(std::make_pair(int{WALLET_NO_TRAILER}, 0), walk("d"));
            EXPECT_EQ(std::make_pair(int{WALLET_OK}, 1), walk("d", WALLET_TRUST_LEGACY));
        } else {
            EXPECT_EQ(WALLET_DECRYPT_FAILED, status);
            EXPECT_EQ(nullptr, handle);
            EXPECT_EQ(WALLET_DECRYPT_FAILED, extracted);
            EXPECT_EQ(-1, found);
            EXPECT_EQ(std::make_pair(int{WALLET_DECRYPT_FAILED}, 0), walk("d"));
            EXPECT_EQ(std::make_pair(int{WALLET_DECRYPT_FAILED}, 0),
                      walk("d", WALLET_TRUST_LEGACY));
        }
        EXPECT_TRUE(damaged == read_file(path("d"))) << "the file is left as it was";
    }
}

// A file cut inside the header's first block cannot show that the password
// is right, even when the bytes it lost would have been the zeros that
// stand in for them: too short for a preamble, it is damaged, whatever the
// password, and nothing is opened.
TEST_F(Integrity, FilesCutInTheMagicsBlockAreDamaged) {
    create("w");  // the wallets' directory
    const std::string whole_block = cut_where_zero_would_show_the_magic(0);
    write_file(path("d"), whole_block.substr(0, 47), 0600);
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_DECRYPT_FAILED, open_status("d", &handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(-1, wallet_header_version("d", kApp, kPassword, sizeof kPassword - 1));
    int found = -1;
    EXPECT_EQ(WALLET_DECRYPT_FAILED,
              wallet_extract_entry(kPassword, sizeof kPassword - 1, "d", kApp, "k", 1, -1, &found));
    EXPECT_EQ(WALLET_DECRYPT_FAILED,
              wallet_extract_entry("other", 5, "d", kApp, "k", 1, -1, &found));
    EXPECT_EQ(-1, found);
}

// A wallet of the older layout longer than a piece opens whole: a value
// that straddles the seams of the pieces reads back as it was stored.
TEST_F(Integrity, LongWalletsWithoutATrailerOpenWhole) {
    const std::string value = random_bytes((size_t{5} << 19) + 77, 6);
    std::string records = record(std::string("big\0", 4), value) + record("b", "22");
    craft("old",
          header_plain(records.size(), 2) + records + zeros(31 - (records.size() + 31) % 32));
    wallet_handle *handle = open("old", kPassword, WALLET_TRUST_LEGACY);
    ASSERT_NE(nullptr, handle);
    wallet_entry entry;
    ASSERT_EQ(1, wallet_find_entry(handle, "big", 4, &entry));
    EXPECT_TRUE(value == std::string(entry.value, entry.value_size));
    ASSERT_EQ(1, wallet_find_entry(handle, "b", 1, &entry));
    EXPECT_EQ("22", std::string(entry.value, entry.value_size));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
}

// Files of the older layout, written by a writer that knows no trailer (or
// whose trailer was cut off): refused, read when the caller trusts them and
// their body is exactly what the header announces, and given a trailer by
// their next save.
TEST_F(Integrity, WalletsWithoutATrailer) {
    std::string records = record(std::string("a.txt\0", 6), "hello") + record("b", "22");
    std::string padded = records + zeros(32 - records.size());
    craft("old", header_plain(records.size(), 2) + padded);
    const std::string before = read_file(path("old"));
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_NO_TRAILER, open_status("old", &handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_STREQ("file has no integrity trailer", wallet_status_string(WALLET_NO_TRAILER));
    EXPECT_EQ(200, wallet_header_version("old", kApp, kPassword, sizeof kPassword - 1));
    EXPECT_EQ(WALLET_WRONG_PASSWORD, wallet_open(&handle, "wrong", 5, "old", kApp))
        << "the password comes first";
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_open_ex(&handle, kPassword, sizeof kPassword - 1,
                                                      "old", kApp, With().flags(1)));
    EXPECT_TRUE(before == read_file(path("old"))) << "a refusal writes nothing";
    handle = open("old", kPassword, WALLET_TRUST_LEGACY);
    ASSERT_NE(nullptr, handle);
    wallet_entry entry;
    ASSERT_EQ(1, wallet_find_entry(handle, "a.txt", 6, &entry));
    EXPECT_EQ("hello", std::string(entry.value, entry.value_size));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    EXPECT_TRUE(before == read_file(path("old"))) << "opening alone writes nothing";

    handle = open("old", kPassword, WALLET_TRUST_LEGACY);
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "c", 1, "3", 1));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    std::string saved = read_file(path("old"));
    EXPECT_EQ(64 + 64 + kTrailerSize, saved.size());
    EXPECT_TRUE(trailer_checks_out(saved, kPassword));
    handle = open("old");
    EXPECT_EQ(3u, wallet_entry_count(handle));
    wallet_close(&handle);

    // A body longer than announced is damage, whatever follows it.
    for (const std::string &tail : {zeros(32), zeros(48), random_bytes(64, 1)}) {
        craft("long", header_plain(records.size(), 2) + padded + tail);
        EXPECT_EQ(WALLET_DECRYPT_FAILED, open_status("long", &handle));
        EXPECT_EQ(nullptr, handle);
    }
}

// A trailer made by the independent implementation is accepted; one made
// under another key is not.
TEST_F(Integrity, IndependentTrailersAreAccepted) {
    std::string records = record("k", "v");
    craft("ok", header_plain(records.size(), 1) + records + zeros(32 - records.size()), true);
    wallet_handle *handle = open("ok");
    EXPECT_EQ(1u, wallet_entry_count(handle));
    wallet_close(&handle);

    std::string file = read_file(path("ok"));
    std::string other_key(64, 'a');
    file.replace(file.size() - kTrailerSize, kTrailerSize,
                 python_trailer(file.substr(0, file.size() - kTrailerSize), other_key));
    write_file(path("ok"), file, 0600);
    EXPECT_EQ(WALLET_DECRYPT_FAILED, open_status("ok", &handle));
}

int no_progress(int, void *) { return 0; }
int cancel_at_once(int, void *) { return 1; }

class IntegrityOfFiles : public ::testing::Test {
protected:
    int decrypt(const std::string &source, progress_callback progress = no_progress,
                unsigned flags = 0) {
        // The percent callback is the 1.0 call's; flags take the options.
        if (flags == 0)
            return wallet_decrypt_file(kPassword, sizeof kPassword - 1, (dir / source).c_str(),
                                       (dir / "out").c_str(), progress, nullptr);
        return wallet_decrypt_file_ex(kPassword, sizeof kPassword - 1, (dir / source).c_str(),
                                      (dir / "out").c_str(), With().flags(flags));
    }
    std::string encrypted(const std::string &plain) {
        write_file(dir / "plain", plain);
        unlink((dir / "c").c_str());
        EXPECT_EQ(WALLET_OK, encrypt_file(kPassword, sizeof kPassword - 1, (dir / "plain").c_str(),
                                          (dir / "c").c_str(), no_progress, nullptr));
        return read_file(dir / "c");
    }
    TempDir dir;
};

// Nothing appears at the destination unless every byte was what was
// stored, also when the damage lies after where a cancellation stopped.
TEST_F(IntegrityOfFiles, DamagedFilesAreRefused) {
    const std::string plain = random_bytes((3 << 20) + 100, 2);
    const std::string whole = encrypted(plain);
    for (const Damage &c : damage_table()) {
        SCOPED_TRACE(c.name);
        write_file(dir / "d", c.damage(whole));
        unlink((dir / "out").c_str());
        if (c.still_opens) {
            EXPECT_EQ(WALLET_NO_TRAILER, decrypt("d"));
            EXPECT_FALSE(file_exists(dir / "out"));
            EXPECT_EQ(WALLET_OK, decrypt("d", no_progress, WALLET_TRUST_LEGACY));
            EXPECT_TRUE(plain == read_file(dir / "out"));
            continue;
        }
        EXPECT_EQ(WALLET_DECRYPT_FAILED, decrypt("d"));
        EXPECT_FALSE(file_exists(dir / "out"));
        EXPECT_EQ(WALLET_DECRYPT_FAILED, decrypt("d", cancel_at_once));
        EXPECT_FALSE(file_exists(dir / "out"));
    }
    // Whole, a cancelled decryption keeps what it wrote, as before.
    write_file(dir / "d", whole);
    EXPECT_EQ(WALLET_OK, decrypt("d", cancel_at_once));
    EXPECT_TRUE(read_file(dir / "out") == plain.substr(0, read_file(dir / "out").size()));
}

// As for wallets: an encrypted file cut inside the magic's block is
// damaged, and nothing appears.
TEST_F(IntegrityOfFiles, FilesCutInTheMagicsBlockAreDamaged) {
    const std::string whole_block = cut_where_zero_would_show_the_magic(0);
    write_file(dir / "d", whole_block.substr(0, 47));
    EXPECT_EQ(WALLET_DECRYPT_FAILED, decrypt("d"));
    EXPECT_FALSE(file_exists(dir / "out"));
}

// An encrypted file of the older layout is refused, and decrypts as before
// when trusted; one with a trailer by the independent implementation
// decrypts too.
TEST_F(IntegrityOfFiles, FilesWithAndWithoutATrailer) {
    const std::string plain = random_bytes(2500, 3);
    const std::string blocks = plain + zeros(3 * 1024 - plain.size());
    const std::string older = from_hex(kFixtureSaltHex) + from_hex(kFixtureIvHex) +
                              openssl_cbc(true, header_plain(plain.size(), 0) + blocks,
                                          kFixtureKeyHex, kFixtureIvHex);
    write_file(dir / "c", older);
    EXPECT_EQ(WALLET_NO_TRAILER, decrypt("c"));
    EXPECT_FALSE(file_exists(dir / "out"));
    for (const std::string &file : {older, older + python_trailer(older, kFixtureKeyHex)}) {
        SCOPED_TRACE(file.size());
        write_file(dir / "c", file);
        unlink((dir / "out").c_str());
        ASSERT_EQ(WALLET_OK, decrypt("c", no_progress, file == older ? WALLET_TRUST_LEGACY : 0));
        EXPECT_TRUE(read_file(dir / "out") == plain);
    }
    // Without a trailer the blocks must be exactly those announced.
    write_file(dir / "c", older + zeros(32));
    unlink((dir / "out").c_str());
    EXPECT_EQ(WALLET_DECRYPT_FAILED, decrypt("c"));
    EXPECT_FALSE(file_exists(dir / "out"));
}

// A long file of the older layout spans several pieces: each is read and
// decrypted in order, none lost or doubled at their seams. The file is
// made by openssl, not by us.
TEST_F(IntegrityOfFiles, LongFilesWithoutATrailerDecryptWhole) {
    for (size_t size : {size_t{1} << 20, (size_t{3} << 20) + 1000}) {
        SCOPED_TRACE(size);
        const std::string plain = random_bytes(size, 5);
        const std::string blocks = plain + zeros((1024 - size % 1024) % 1024);
        write_file(dir / "c", from_hex(kFixtureSaltHex) + from_hex(kFixtureIvHex) +
                                  openssl_cbc(true, header_plain(plain.size(), 0) + blocks,
                                              kFixtureKeyHex, kFixtureIvHex));
        unlink((dir / "out").c_str());
        ASSERT_EQ(WALLET_OK, decrypt("c", no_progress, WALLET_TRUST_LEGACY));
        EXPECT_TRUE(read_file(dir / "out") == plain);
    }
}

// With one core there are no hashing threads: the calling thread digests
// every piece itself, and the files are the same.
TEST_F(IntegrityOfFiles, OneCoreGivesTheSameFiles) {
    const std::string plain = random_bytes(5 << 20, 4);
    int status = run_in_child([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return 10;
        std::string file = encrypted(plain);
        if (!trailer_checks_out(file, kPassword)) return 11;
        unlink((dir / "out").c_str());
        if (decrypt("c") != WALLET_OK || read_file(dir / "out") != plain) return 12;
        return 0;
    });
    EXPECT_EQ(0, status);
}

}  // namespace
}  // namespace kuvo::test
