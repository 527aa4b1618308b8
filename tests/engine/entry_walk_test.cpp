// The entries of a wallet walked straight from its file: the same keys,
// value sizes and order as an opened wallet gives, for records whose heads
// and keys lie where the file's pieces, cipher blocks and read windows
// begin and end; and nothing at all from a wallet that opening refuses.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

constexpr size_t kPiece = size_t{1} << 20;
constexpr size_t kHead = 8;  // a record's key size and value size

using Listing = std::vector<std::pair<std::string, uint32_t>>;
using Entries = std::vector<std::pair<std::string, std::string>>;

struct Walked {
    int status = -1;
    int error = 0;
    Listing entries;
};

int collect(void *data, const void *key, uint32_t key_size, uint32_t value_size) {
    static_cast<Listing *>(data)->emplace_back(std::string(static_cast<const char *>(key),
                                                           key_size),
                                               value_size);
    return 0;
}

class EntryWalk : public WalletFiles {
protected:
    Walked walk(const std::string &name, const std::string &password = kPassword,
                unsigned flags = 0) {
        Walked walked;
        errno = 0;
        walked.status = wallet_walk_entries_ex(password.data(), password.size(), name.c_str(), kApp,
                                               collect, &walked.entries, With().flags(flags));
        walked.error = errno;
        return walked;
    }
    // What an opened wallet lists, or its status.
    std::pair<int, Listing> by_opening(const std::string &name, unsigned flags = 0) {
        wallet_handle *handle = nullptr;
        int status = wallet_open_ex(&handle, kPassword, sizeof kPassword - 1, name.c_str(), kApp,
                                    With().flags(flags));
        Listing listing;
        if (status != WALLET_OK) return {status, listing};
        wallet_iterator it{};
        while (wallet_next_entry(handle, &it))
            listing.emplace_back(std::string(it.key, it.key_size), it.value_size);
        wallet_close(&handle);
        return {status, listing};
    }
    void expect_same_as_opening(const std::string &name, unsigned flags = 0) {
        auto [status, expected] = by_opening(name, flags);
        ASSERT_EQ(WALLET_OK, status);
        Walked got = walk(name, kPassword, flags);
        ASSERT_EQ(WALLET_OK, got.status);
        ASSERT_EQ(expected.size(), got.entries.size());
        EXPECT_TRUE(expected == got.entries) << "the listings differ";
        EXPECT_EQ(WALLET_OK, wallet_walk_entries_ex(kPassword, sizeof kPassword - 1, name.c_str(),
                                                    kApp, nullptr, nullptr, With().flags(flags)))
            << "checking alone";
    }
    // Opening refuses the wallet: the walk refuses it too, with the same
    // status, and hands on nothing.
    void expect_refused_as_by_opening(const std::string &name, unsigned flags = 0) {
        const int status = by_opening(name, flags).first;
        EXPECT_NE(WALLET_OK, status);
        Walked got = walk(name, kPassword, flags);
        EXPECT_EQ(status, got.status);
        EXPECT_TRUE(got.entries.empty());
        EXPECT_EQ(status, wallet_walk_entries_ex(kPassword, sizeof kPassword - 1, name.c_str(),
                                                 kApp, nullptr, nullptr, With().flags(flags)))
            << "checking alone";
    }
};

// Keys where the work changes: a head split by the first piece boundary
// (body byte kPiece - 64), a key split by it, keys split by the first read
// window's end and by a later window's, a key longer than a window, empty
// keys' neighbours with empty values, and a later entry of an earlier key.
TEST_F(EntryWalk, ListsAsOpeningDoes) {
    const size_t boundary = kPiece - 64;  // the body's first piece boundary
    struct Case {
        const char *name;
        Entries entries;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"one entry", {{"a.txt", "hello"}}},
        {"a head split by a piece boundary",
         {{"a", std::string(boundary - 3 - kHead - 1, 'v')}, {"split head", "x"}}},
        {"a key split by a piece boundary",
         {{"a", std::string(boundary - kHead - 1 - kHead - 3, 'v')}, {"key across", "y"}}},
        {"a key split by the first window's end",
         {{"a", std::string(4096 - 2 * kHead - 1 - 5, 'w')}, {"window key", ""}, {"b", "z"}}},
        {"a key longer than a window",
         {{std::string(100000, 'k'), "v"}, {"after", std::string(3 * kPiece, 'x')}}},
        {"values that are jumped over",
         {{"small", "1"}, {"large", std::string(5 * kPiece + 7, 'L')}, {"small", "later"}}},
    };
    Entries many;
    for (int i = 0; i < 3000; ++i)
        many.emplace_back("file" + std::to_string(i), std::string(i % 700, 'm'));
    cases.push_back({"3,000 small entries, windows growing over them", many});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        save("w", c.entries);
        expect_same_as_opening("w");
        ASSERT_EQ(WALLET_OK, wallet_remove("w", kApp));
    }
}

// More keys than the walk keeps while it checks: they are walked again.
TEST_F(EntryWalk, ManyKeysAreWalkedTwice) {
    create("w");
    wallet_handle *handle = open("w");
    std::string key(24, 'k');
    for (uint32_t i = 0; i < 400000; ++i) {
        std::memcpy(key.data(), &i, sizeof i);
        ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, key.data(), key.size(), "vv", i % 3));
    }
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    expect_same_as_opening("w");
}

// A wallet opening refuses hands on nothing, with the status opening gives:
// records that do not add up (with a trailer, and without one, trusted), a
// body changed under its tag, a file cut short. The damage table of the
// trailer's tests holds the walk to opening too.
TEST_F(EntryWalk, ADamagedWalletListsNothing) {
    for (bool with_trailer : {true, false}) {
        for (const UnevenRecords &c : records_that_do_not_add_up()) {
            SCOPED_TRACE(std::string(c.name) + (with_trailer ? ", trailer" : ", no trailer"));
            craft("w", header_plain(c.records.size(), c.count) + padded_records(c.records),
                  with_trailer);
            const unsigned flags = with_trailer ? 0 : WALLET_TRUST_LEGACY;
            ASSERT_EQ(WALLET_DECRYPT_FAILED, by_opening("w", flags).first);
            expect_refused_as_by_opening("w", flags);
        }
    }
    // Changes the tag finds: a byte of the body of a large wallet (found
    // only once every piece is hashed), a byte of the trailer.
    ASSERT_EQ(WALLET_OK, wallet_remove("w", kApp));
    save("w", {{"first", "1"}, {"big", std::string(3 * kPiece, 'b')}, {"last", "2"}});
    const std::string whole = read_file(path("w"));
    for (size_t at : {size_t{100}, 2 * kPiece + 5, whole.size() - 1}) {
        SCOPED_TRACE("byte " + std::to_string(at) + " changed");
        std::string changed = whole;
        changed[at] = static_cast<char>(changed[at] ^ 0x40);
        write_file(path("w"), changed);
        ASSERT_EQ(WALLET_DECRYPT_FAILED, by_opening("w").first);
        Walked got = walk("w");
        EXPECT_EQ(WALLET_DECRYPT_FAILED, got.status);
        EXPECT_TRUE(got.entries.empty());
    }
    write_file(path("w"), whole.substr(0, whole.size() - 16));
    EXPECT_EQ(by_opening("w").first, walk("w").status) << "cut short";
    EXPECT_TRUE(walk("w").entries.empty());
}

// A wallet of the older layout, without a trailer, made by openssl alone:
// refused as opening refuses it, and walked only when trusted; one longer
// than its header announces is damage even then.
TEST_F(EntryWalk, WalletsWithoutATrailer) {
    const std::string records = record("k", "v") + record("big", std::string(2 * kPiece + 3, 'b'));
    const std::string padded = padded_records(records);
    craft("old", header_plain(records.size(), 2) + padded);
    ASSERT_EQ(WALLET_NO_TRAILER, by_opening("old").first);
    expect_refused_as_by_opening("old");
    expect_same_as_opening("old", WALLET_TRUST_LEGACY);
    craft("long", header_plain(records.size(), 2) + padded + std::string(32, '\0'));
    expect_refused_as_by_opening("long", WALLET_TRUST_LEGACY);
}

// A wallet whose key is Argon2id's (libargon2 made it): its key block lies
// between the body and the trailer, and is hashed with them; a byte of the
// body changed under the tag is refused as opening refuses it.
TEST_F(EntryWalk, WalletsWithAHardenedKey) {
    const std::string records = record("k", "v") + record("second", std::string(5000, 's'));
    const std::string padded = padded_records(records);
    craft_hardened("hard", header_plain(records.size(), 2) + padded, 1, 64, 1);
    expect_same_as_opening("hard");
    std::string file = read_file(path("hard"));
    file[100] = static_cast<char>(file[100] ^ 0x01);
    write_file(path("hard"), file);
    expect_refused_as_by_opening("hard");
}

TEST_F(EntryWalk, TheVisitorEndsTheWalk) {
    save("w", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    int calls = 0;
    auto stop_at_second = [](void *data, const void *, uint32_t, uint32_t) {
        return ++*static_cast<int *>(data) == 2 ? 1 : 0;
    };
    EXPECT_EQ(WALLET_OK, wallet_walk_entries(kPassword, sizeof kPassword - 1, "w", kApp,
                                             stop_at_second, &calls));
    EXPECT_EQ(2, calls);
}

TEST_F(EntryWalk, Failures) {
    save("w", {{"k", "v"}});
    Walked wrong = walk("w", "not the password");
    EXPECT_EQ(WALLET_WRONG_PASSWORD, wrong.status);
    EXPECT_TRUE(wrong.entries.empty());
    Walked missing = walk("nowallet");
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, missing.status);
    EXPECT_EQ(ENOENT, missing.error);
    Listing listing;
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_walk_entries(kPassword, sizeof kPassword - 1, "../w",
                                                           kApp, collect, &listing));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_walk_entries(kPassword, sizeof kPassword - 1, nullptr,
                                                           kApp, collect, &listing));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_walk_entries(nullptr, 3, "w", kApp, collect, &listing));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_walk_entries_ex(kPassword, sizeof kPassword - 1, "w", kApp, collect, &listing,
                                     With().flags(1)));
    EXPECT_TRUE(listing.empty());
}

}  // namespace
}  // namespace kuvo::test
