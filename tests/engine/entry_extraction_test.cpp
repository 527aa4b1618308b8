// One entry read straight out of a wallet file: the same value, and the
// same answer to "is it there", as an opened wallet gives, for values that
// start, end and cross where the file's pieces and cipher blocks do.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

constexpr size_t kPiece = size_t{1} << 20;
constexpr size_t kHead = 8;  // a record's key size and value size

std::string pattern(size_t size, unsigned stream) {
    std::mt19937 generator(stream);
    std::string bytes(size, '\0');
    for (char &byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

class EntryExtraction : public WalletFiles {
protected:
    struct Extracted {
        int status;
        int found;
        int error;
        std::string value;
    };
    // Extracts `key` from the wallet into a fresh file and reads it back.
    Extracted extract(const std::string &name, const std::string &key,
                      const std::string &password = kPassword, unsigned flags = 0) {
        const std::string out = scratch / "out";
        ::unlink(out.c_str());
        int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_LE(0, fd);
        Extracted result{0, -1, 0, ""};
        errno = 0;
        result.status = wallet_extract_entry_ex(password.data(), password.size(), name.c_str(),
                                                kApp, key.data(), static_cast<uint32_t>(key.size()),
                                                fd, &result.found, With().flags(flags));
        result.error = errno;
        ::close(fd);
        result.value = read_file(out);
        return result;
    }
    // What an opened wallet says of `key`: its value, or nothing.
    std::optional<std::string> found_by_opening(const std::string &name, const std::string &key,
                                                unsigned flags = 0) {
        wallet_handle *handle = open(name, kPassword, flags);
        EXPECT_NE(nullptr, handle);
        wallet_entry entry;
        std::optional<std::string> value;
        if (wallet_find_entry(handle, key.data(), static_cast<uint32_t>(key.size()), &entry) == 1)
            value.emplace(entry.value, entry.value_size);
        wallet_close(&handle);
        return value;
    }
    void expect_same_as_opening(const std::string &name, const std::vector<std::string> &keys,
                                unsigned flags = 0) {
        for (const std::string &key : keys) {
            SCOPED_TRACE("key " + to_hex(key));
            std::optional<std::string> expected = found_by_opening(name, key, flags);
            Extracted got = extract(name, key, kPassword, flags);
            ASSERT_EQ(WALLET_OK, got.status);
            EXPECT_EQ(expected.has_value() ? 1 : 0, got.found);
            // Compared without printing megabytes on a failure.
            EXPECT_TRUE(got.value == expected.value_or("")) << got.value.size() << " bytes";
        }
    }
    TempDir scratch;
};

// Values laid where the file's structure makes the work change: the first
// body byte after the preamble, a value starting exactly at a piece's first
// byte (its IV is the last block of the piece before), one ending exactly
// at a piece's end, values crossing one and several pieces, empty values,
// and values of a single byte in the middle of a block.
TEST_F(EntryExtraction, ValuesWhereverTheyLie) {
    // The body's piece boundaries lie at kPiece * n - 64 (the preamble
    // comes first); a record of key "a" and this value brings the next
    // value's first byte to the first boundary.
    const size_t to_boundary = kPiece - 64 - 2 * (kHead + 1);
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"a", pattern(to_boundary, 1)},     // from body byte 9 on
        {"b", pattern(3 * kPiece + 5, 2)},  // starts at a piece's first byte
        {"e", ""},
        {"c", "x"},
        {"d", pattern(kPiece - 7, 3)},
        {"f", pattern(100, 4)},
        {"a", "a later entry of an earlier key"},
    };
    save("w", entries);
    expect_same_as_opening("w",
                           {"a", "b", "c", "d", "e", "f", "missing", "", std::string("b\0", 2)});
}

// WALLET_BASE_NAME_FALLBACK: the exact key wins wherever it lies; its base
// name (what follows the last '/') answers where it is missing, but only in
// a wallet without path keys: in a tree ("tree", which holds "x" too) a path
// names exactly its own entry, never another of the same base name. A key
// without '/' is looked up as it is.
TEST_F(EntryExtraction, BaseNameFallback) {
    save("tree", {{std::string("x\0", 2), "base"},
                  {std::string("a/x\0", 4), "tree"},
                  {std::string("a/b/y\0", 6), "deep"}});
    save("flat", {{std::string("x\0", 2), "base"}, {std::string("y\0", 2), "other"}});
    struct Case {
        const char *wallet;
        std::string key;
        unsigned flags;
        int found;
        std::string value;
    } cases[] = {
        {"tree", std::string("a/x\0", 4), WALLET_BASE_NAME_FALLBACK, 1, "tree"},
        {"tree", std::string("b/x\0", 4), WALLET_BASE_NAME_FALLBACK, 0, ""},
        {"tree", std::string("b/c/x\0", 6), WALLET_BASE_NAME_FALLBACK, 0, ""},
        {"tree", std::string("x\0", 2), WALLET_BASE_NAME_FALLBACK, 1, "base"},
        {"tree", std::string("c/y\0", 4), WALLET_BASE_NAME_FALLBACK, 0, ""},
        {"tree", std::string("a/b/y\0", 6), WALLET_BASE_NAME_FALLBACK, 1, "deep"},
        {"flat", std::string("b/x\0", 4), WALLET_BASE_NAME_FALLBACK, 2, "base"},
        {"flat", std::string("b/c/y\0", 6), WALLET_BASE_NAME_FALLBACK, 2, "other"},
        {"flat", std::string("/abs/x\0", 7), WALLET_BASE_NAME_FALLBACK, 2, "base"},
        {"flat", std::string("b/x\0", 4), 0, 0, ""},
        {"flat", std::string("x\0", 2), WALLET_BASE_NAME_FALLBACK, 1, "base"},
        {"flat", std::string("c/z\0", 4), WALLET_BASE_NAME_FALLBACK, 0, ""},
        {"flat", std::string("b/\0", 3), WALLET_BASE_NAME_FALLBACK, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.wallet) + ": " + c.key.c_str());
        Extracted got = extract(c.wallet, c.key, kPassword, c.flags);
        EXPECT_EQ(WALLET_OK, got.status);
        EXPECT_EQ(c.found, got.found);
        EXPECT_EQ(c.value, got.value);
    }
}

// Whether a wallet holds path keys is known from every key, wherever it
// lies: one behind a large value, and one longer than the window the walk
// reads keys through, whose '/' lies in its second half.
TEST_F(EntryExtraction, PathKeysFoundAnywhere) {
    const std::string long_key = std::string(40000, 'k') + "/x" + std::string(1, '\0');
    struct Case {
        const char *title;
        std::vector<std::pair<std::string, std::string>> entries;
    } cases[] = {
        {"behind a large value",
         {{std::string("x\0", 2), "base"},
          {std::string("big\0", 4), pattern(3 << 20, 1)},
          {std::string("a/y\0", 4), "tree"}}},
        {"in a long key", {{std::string("x\0", 2), "base"}, {long_key, "long"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        save("w", c.entries);
        Extracted got = extract("w", std::string("b/x\0", 4), kPassword, WALLET_BASE_NAME_FALLBACK);
        EXPECT_EQ(WALLET_OK, got.status);
        EXPECT_EQ(0, got.found);
        ASSERT_EQ(WALLET_OK, wallet_remove("w", kApp));
    }
}

// A value ending exactly where a piece ends.
TEST_F(EntryExtraction, ValueEndingAtAPieceBoundary) {
    const size_t to_end = kPiece - 64 - (kHead + 1);
    save("w", {{"a", pattern(to_end, 5)}, {"b", pattern(40, 6)}});
    expect_same_as_opening("w", {"a", "b"});
}

// A save always writes records that fill the data exactly, as many as the
// entry count: anything else is damage, and extraction refuses it as opening
// does, with or without a trailer, the file left as it was. The files are
// made by openssl, with the trailer of the independent implementation.
TEST_F(EntryExtraction, RecordsThatDoNotAddUpAreRefusedAsByOpening) {
    const std::string abc = record("a", "1") + record("b", "22") + record("c", "333");
    for (bool with_trailer : {true, false}) {
        for (const UnevenRecords &c : records_that_do_not_add_up()) {
            SCOPED_TRACE(std::string(c.name) + (with_trailer ? ", trailer" : ", no trailer"));
            craft("w", header_plain(c.records.size(), c.count) + padded_records(c.records),
                  with_trailer);
            const std::string before = read_file(path("w"));
            // Without a trailer the file is refused for that before its
            // records are read; trusted, for its records.
            const unsigned flags = with_trailer ? 0 : WALLET_TRUST_LEGACY;
            wallet_handle *handle = nullptr;
            EXPECT_EQ(WALLET_DECRYPT_FAILED,
                      wallet_open_ex(&handle, kPassword, sizeof kPassword - 1, "w", kApp,
                                     With().flags(flags)));
            EXPECT_EQ(nullptr, handle);
            for (const std::string key : {"a", "c", "missing"}) {
                Extracted got = extract("w", key, kPassword, flags);
                EXPECT_EQ(WALLET_DECRYPT_FAILED, got.status) << key;
                EXPECT_EQ(-1, got.found) << key;
            }
            EXPECT_TRUE(before == read_file(path("w")));
        }
        // The same records, counted right, are a wallet.
        craft("w", header_plain(abc.size(), 3) + abc + std::string(32 - abc.size() % 32, '\0'),
              with_trailer);
        expect_same_as_opening("w", {"a", "b", "c", "missing"},
                               with_trailer ? 0 : WALLET_TRUST_LEGACY);
    }
}

// A file made by encrypt_file has the header of a wallet with an entry count
// of 0: placed where a wallet belongs, it is no wallet, even when its
// plaintext is laid out as records and fills its blocks of 1024 bytes as a
// wallet's body would.
TEST_F(EntryExtraction, AnEncryptedFileIsNoWallet) {
    const std::string plain = record(std::string("x.txt\0", 6), std::string(1000, 'v')) +
                              record("y", "2");
    ASSERT_EQ(1024u, plain.size());
    const std::string source = scratch / "plain";
    write_file(source, plain);
    create("w");
    ASSERT_EQ(0, ::unlink(path("w").c_str()));
    ASSERT_EQ(WALLET_OK, encrypt_file(
                             kPassword, sizeof kPassword - 1, source.c_str(), path("w").c_str(),
                             [](int, void *) { return 0; }, nullptr));
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_DECRYPT_FAILED,
              wallet_open(&handle, kPassword, sizeof kPassword - 1, "w", kApp));
    EXPECT_EQ(nullptr, handle);
    Extracted got = extract("w", std::string("x.txt\0", 6));
    EXPECT_EQ(WALLET_DECRYPT_FAILED, got.status);
    EXPECT_EQ("", got.value);
}

// A wallet of the older layout, without a trailer, made by openssl alone:
// refused, and read unchecked only when trusted.
TEST_F(EntryExtraction, WalletsWithoutATrailer) {
    const std::string big = pattern(2 * kPiece + 3, 7);
    const std::string records = record("k", "v") + record("big", big);
    craft("old", header_plain(records.size(), 2) + records +
                     std::string((32 - records.size() % 32) % 32, '\0'));
    Extracted refused = extract("old", "k");
    EXPECT_EQ(WALLET_NO_TRAILER, refused.status);
    EXPECT_EQ(-1, refused.found);
    EXPECT_EQ("", refused.value);
    expect_same_as_opening("old", {"k", "big", "none"}, WALLET_TRUST_LEGACY);
    // Longer than the header announces: damage.
    craft("long", header_plain(records.size(), 2) + records +
                      std::string((32 - records.size() % 32) % 32 + 32, '\0'));
    EXPECT_EQ(WALLET_DECRYPT_FAILED, extract("long", "k").status);
}

// Failures leave *found_out as it was and say what failed.
TEST_F(EntryExtraction, Failures) {
    save("w", {{"k", pattern(kPiece + 10, 8)}});
    Extracted wrong = extract("w", "k", "not the password");
    EXPECT_EQ(WALLET_WRONG_PASSWORD, wrong.status);
    EXPECT_EQ(-1, wrong.found);
    Extracted missing = extract("nowallet", "k");
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, missing.status);
    EXPECT_EQ(ENOENT, missing.error);
    EXPECT_EQ(-1, missing.found);

    // A descriptor that cannot be written to.
    int found = -1;
    int read_only = ::open(path("w").c_str(), O_RDONLY | O_CLOEXEC);
    errno = 0;
    EXPECT_EQ(WALLET_OUTPUT_FAILED, wallet_extract_entry(kPassword, sizeof kPassword - 1, "w", kApp,
                                                         "k", 1, read_only, &found));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, found);
    ::close(read_only);

    // A descriptor that appends would take the pieces in the order the
    // workers finish them: refused before anything is written.
    const std::string appended = scratch / "appended";
    int appending = ::open(appended.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_LE(0, appending);
    errno = 0;
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_extract_entry(kPassword, sizeof kPassword - 1, "w",
                                                            kApp, "k", 1, appending, &found));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, found);
    ::close(appending);
    EXPECT_EQ("", read_file(appended));

    // -1 only looks.
    EXPECT_EQ(WALLET_OK,
              wallet_extract_entry(kPassword, sizeof kPassword - 1, "w", kApp, "k", 1, -1, &found));
    EXPECT_EQ(1, found);
    EXPECT_EQ(WALLET_OK,
              wallet_extract_entry(kPassword, sizeof kPassword - 1, "w", kApp, "x", 1, -1, &found));
    EXPECT_EQ(0, found);

    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_extract_entry(kPassword, sizeof kPassword - 1, "w",
                                                            kApp, "k", 1, -1, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_extract_entry(kPassword, sizeof kPassword - 1, "../w",
                                                            kApp, "k", 1, -1, &found));
}

}  // namespace
}  // namespace kuvo::test
