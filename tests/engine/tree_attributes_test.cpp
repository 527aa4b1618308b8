// A folder tree's attributes in a wallet: kept through saves, renames and
// removals, written as the block that an independent reader (Python's
// hashlib and openssl, tests/support/tree_wallet.py) reads, and read from a
// block that reader wrote; a wallet without any stays version 200.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <kuvo/wallet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

// Puts attributes into wallets through a handle, through a batch or as a block crafted outside the
// engine, and reads them back in three ways: from an opened handle, by walking the file, and with
// the Python script. Results from the engine are copied into Item values and compared in the
// block's order, while the script's output is searched for the same items as JSON. Most tests
// start from save_tree, which closes its handle so that the file holds the items before anything
// else reads it. Several then damage, rename or remove something and check the status together
// with what was handed on.
std::string hex(const std::string &bytes) { return to_hex(bytes); }

// Owns its name and target, where a wallet_item merely points at them, so a list of these can
// outlive the handle or the callback it was filled from. The names in kItems count their closing
// NUL, as the entries' keys do: "a.txt" has size 6.
struct Item {
    int kind;
    std::string name;
    uint32_t mode;
    // Signed, for times before 1970: -86400 is one day before.
    int64_t seconds;
    uint32_t nanoseconds;
    // Empty stands for no target, which a wallet_item expresses as a null pointer and size 0.
    std::string target;
};

// Files, folders and links of every shape the block holds: a time before
// 1970, the largest nanoseconds, an empty mode, a link to outside.
const std::vector<Item> kItems = {
    {WALLET_ITEM_FILE, std::string("a.txt", 6), 0640, 1700000000, 123456789, ""},
    {WALLET_ITEM_FILE, std::string("sub/run.sh", 11), 0755, -86400, 999999999, ""},
    {WALLET_ITEM_FOLDER, std::string("sub", 4), 0700, 1600000000, 1, ""},
    {WALLET_ITEM_FOLDER, std::string("empty/inner", 12), 0, 0, 0, ""},
    {WALLET_ITEM_LINK, std::string("sub/link", 9), 0, 1500000000, 5, "../a.txt"},
    {WALLET_ITEM_LINK, std::string("out", 4), 0, 1, 2, "/outside/secret"},
};

// The result borrows the item's strings, so it may be used only while the item lives unchanged. An
// empty target has to become a null pointer here, since a file or folder is given to the engine
// without one.
wallet_item as_wallet_item(const Item &item) {
    return {item.kind,
            item.name.data(),
            static_cast<uint32_t>(item.name.size()),
            item.mode,
            item.seconds,
            item.nanoseconds,
            item.target.empty() ? nullptr : item.target.data(),
            static_cast<uint32_t>(item.target.size())};
}

// Any kind other than a file or a folder comes out as "link", so this is no check of the kind.
std::string kind_word(int kind) {
    return kind == WALLET_ITEM_FILE ? "file" : kind == WALLET_ITEM_FOLDER ? "folder" : "link";
}

// The items as tree_wallet.py prints and takes them.
std::string items_json(const std::vector<Item> &items) {
    // The tests search the script's output for this exact text, so the order of the fields, the
    // spaces after commas and colons and the decimal mode all matter: 0640 is written as 416. No
    // items give "[]".
    std::string json = "[";
    for (const Item &item : items) {
        // The opening bracket alone has size 1, so a longer string means that an item stands
        // before this one.
        if (json.size() > 1) json += ", ";
        // Names go as hex because they hold NULs, and because a quote in one would break the JSON
        // or the shell command around it.
        json += "{\"kind\": \"" + kind_word(item.kind) +
                "\", \"mode\": " + std::to_string(item.mode) + ", \"name\": \"" + hex(item.name) +
                "\", \"nanoseconds\": " + std::to_string(item.nanoseconds) +
                ", \"seconds\": " + std::to_string(item.seconds);
        // The field is left out for a file or a folder, not written as an empty string.
        if (!item.target.empty()) json += ", \"target\": \"" + hex(item.target) + "\"";
        json += "}";
    }
    return json + "]";
}

// In the block's order: by kind, then by name.
std::vector<Item> sorted(std::vector<Item> items) {
    // Names compare as bytes, their NULs included. Among the folders "empty/inner" comes before
    // "sub", and among the links "out" before "sub/link", so kItems itself is not in this order
    // and has to be sorted before it is compared.
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
    });
    return items;
}

std::vector<Item> items_of(const wallet_handle *handle) {
    std::vector<Item> items;
    wallet_item item;
    // The walk by index ends at the first one that gives no item, so the order is the handle's own
    // and a wallet without items gives an empty list. The strings are copied, so the list may be
    // used after the handle is closed.
    for (uint64_t i = 0; wallet_item_at(handle, i, &item) == 1; ++i)
        items.push_back({item.kind, std::string(item.name, item.name_size), item.mode,
                         item.mtime_seconds, item.mtime_nanoseconds,
                         item.target == nullptr ? "" : std::string(item.target, item.target_size)});
    return items;
}

// Keeps the status beside the items because a failed walk is also checked for having handed on
// nothing.
struct WalkedItems {
    int status = -1;
    std::vector<Item> items;
};

// The visitor for walks; data is the vector to fill. Returning 0 asks for the next item, where
// another value would end the walk early with WALLET_OK and leave the list short.
int collect_item(void *data, const wallet_item *item) {
    static_cast<std::vector<Item> *>(data)->push_back(
        {item->kind, std::string(item->name, item->name_size), item->mode, item->mtime_seconds,
         item->mtime_nanoseconds,
         item->target == nullptr ? "" : std::string(item->target, item->target_size)});
    return 0;
}

// The items of the wallet file, walked without opening it.
WalkedItems walk_items(const char *name, const wallet_options *options = nullptr) {
    WalkedItems walked;
    // Without a name the application is left out too, and the wallet has to be named by the path
    // in the options. With neither, the call is refused as an invalid argument.
    walked.status = wallet_walk_items_ex(kPassword, std::strlen(kPassword), name,
                                         name == nullptr ? nullptr : kApp, collect_item,
                                         &walked.items, options);
    return walked;
}

// Compares all six fields. EXPECT_EQ on vectors of items rests on this, so a field added to Item
// but not here would go unchecked.
bool operator==(const Item &a, const Item &b) {
    return a.kind == b.kind && a.name == b.name && a.mode == b.mode && a.seconds == b.seconds &&
           a.nanoseconds == b.nanoseconds && a.target == b.target;
}

// The arguments pass through a shell, so callers put single quotes around them; the double quotes
// of the JSON then reach the script unchanged.
std::string python(const std::string &arguments) {
    return run_shell("python3 '" KUVO_TREE_WALLET_SCRIPT "' " + arguments);
}

class TreeAttributes : public WalletFiles {
protected:
    // A wallet holding a.txt and sub/run.sh, with the items of kItems.
    void save_tree(const std::string &name) {
        // These keys are the names of the two file items in kItems, NUL counted, which ties those
        // items to their entries. The folders and links have no entry.
        save(name, {{std::string("a.txt", 6), "hello"}, {std::string("sub/run.sh", 11), "#!"}});
        wallet_handle *handle = open(name);
        for (const Item &item : kItems) {
            wallet_item given = as_wallet_item(item);
            // A failed ASSERT returns from this helper alone; the test that called it goes on.
            ASSERT_EQ(WALLET_OK, wallet_set_item(handle, &given, nullptr));
        }
        // The items reach the file with this close, and the independent reader and the walks look
        // at the file.
        ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    }
    // Reads the file as it is on disk, so changes made through a handle have to be closed first.
    std::string read_independently(const std::string &name) {
        return python("read '" + std::string(kPassword) + "' '" + path(name) + "'");
    }
};

TEST_F(TreeAttributes, SavedItemsComeBackAndReadIndependently) {
    save_tree("w");
    wallet_handle *handle = open("w");
    EXPECT_EQ(sorted(kItems), items_of(handle));
    // The six items are not counted as entries.
    EXPECT_EQ(2u, wallet_entry_count(handle));
    wallet_close(&handle);
    const std::string read = read_independently("w");
    // The checks look for fragments, so the rest of the script's output may change without
    // breaking them.
    EXPECT_NE(std::string::npos, read.find("\"version\": 201")) << read;
    EXPECT_NE(std::string::npos, read.find("\"items\": " + items_json(sorted(kItems)))) << read;
    EXPECT_NE(std::string::npos, read.find(hex("hello"))) << read;
}

TEST_F(TreeAttributes, ReadersThatKnowOnlyRecordsReadATreeWallet) {
    save_tree("w");
    // Everything after the preamble decrypted, only the data size read.
    const std::string plain = decrypt_independently("w");
    // The version's low byte comes first. The casts are needed because 201 does not fit a signed
    // char and would otherwise turn negative before the bytes are joined.
    EXPECT_EQ(201, static_cast<unsigned char>(plain[11]) | static_cast<unsigned char>(plain[12])
                                                               << 8);
    // The first 32 bytes are the header. All that follows equals the padded records, so a reader
    // that goes by the data size sees nothing of the block.
    EXPECT_EQ(padded_records(record(std::string("a.txt", 6), "hello") +
                             record(std::string("sub/run.sh", 11), "#!")),
              plain.substr(32));
    int found = 0;
    TempDir out;
    const std::string file = out.path() + "/a";
    write_file(file, "");
    // Opened without O_CREAT, so the file has to be written empty first.
    int fd = ::open(file.c_str(), O_WRONLY);
    EXPECT_EQ(WALLET_OK, wallet_extract_entry(kPassword, sizeof kPassword - 1, "w", kApp,
                                              "sub/run.sh", 11, fd, &found));
    ::close(fd);
    EXPECT_EQ(1, found);
    EXPECT_EQ("#!", read_file(file));
    // One reading gives the entry's item too.
    wallet_item item;
    wallet_options options = WALLET_OPTIONS_INIT;
    options.item_out = &item;
    // With -1 for the descriptor no value is written out, yet found and the item are still filled.
    ASSERT_EQ(WALLET_OK, wallet_extract_entry_ex(kPassword, sizeof kPassword - 1, "w", kApp,
                                                 "sub/run.sh", 11, -1, &found, &options));
    EXPECT_EQ(WALLET_ITEM_FILE, item.kind);
    EXPECT_EQ(0755u, item.mode);
    EXPECT_EQ(-86400, item.mtime_seconds);
    EXPECT_EQ(999999999u, item.mtime_nanoseconds);
    // The item still holds the attributes of sub/run.sh here. A key that is not found has to clear
    // it, or a caller would take the old attributes for the new key's; kind 0 below shows that it
    // did.
    ASSERT_EQ(WALLET_OK, wallet_extract_entry_ex(kPassword, sizeof kPassword - 1, "w", kApp,
                                                 "sub/none", 9, -1, &found, &options));
    EXPECT_EQ(0, found);
    EXPECT_EQ(0, item.kind);
    EXPECT_EQ(WALLET_OK,
              wallet_walk_entries(kPassword, sizeof kPassword - 1, "w", kApp, nullptr, nullptr));
}

TEST_F(TreeAttributes, AWalletWithoutItemsStaysVersion200) {
    save("w", {{std::string("a.txt", 6), "hello"}});
    const std::string read = read_independently("w");
    EXPECT_NE(std::string::npos, read.find("\"version\": 200")) << read;
    // 64 bytes are the salt, the IV and the header (16 + 16 + 32), then come 32 of padded records
    // and the trailer of 48. A block, even an empty one, would make the file longer.
    EXPECT_EQ(64u + 32 + 48, read_file(path("w")).size());
    // The last item gone, the wallet is written as before.
    save_tree("t");
    wallet_handle *handle = open("t");
    // Removes items alone. Both entries stay, so the return to version 200 below comes from the
    // items being gone.
    for (const Item &item : kItems)
        ASSERT_EQ(WALLET_OK, wallet_remove_item(handle, item.kind, item.name.data(),
                                                static_cast<uint32_t>(item.name.size())));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    EXPECT_NE(std::string::npos, read_independently("t").find("\"version\": 200"));
}

TEST_F(TreeAttributes, ABlockWrittenIndependentlyIsRead) {
    const std::string records = record(std::string("a.txt", 6), "hello");
    const std::string block = from_hex(python("block '" + items_json(kItems) + "'"));
    // The size and the count in the header describe the records alone; it is version 201 that
    // tells a reader to expect a block behind their padding.
    craft("w", header_plain(records.size(), 1, 201) + padded_records(records) + block, true);
    wallet_handle *handle = open("w");
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(sorted(kItems), items_of(handle));
    wallet_close(&handle);
    // The same file goes through the second reading path, which has to agree with the handle.
    WalkedItems walked = walk_items("w");
    EXPECT_EQ(WALLET_OK, walked.status);
    EXPECT_EQ(sorted(kItems), walked.items);
}

// The example of the file format's description, byte for byte: the block
// written by Python, the stream by openssl, the trailer by hashlib, and the
// file opened by the engine.
TEST_F(TreeAttributes, WorkedExample) {
    // A fixed salt and IV make the key, the stream and the trailer the same on every run, so they
    // can be compared with literal bytes.
    const std::string salt = from_hex("000102030405060708090a0b0c0d0e0f");
    const std::string iv = from_hex("101112131415161718191a1b1c1d1e1f");
    const std::string key = python_key_hex("pw", salt);
    const std::vector<Item> items = {
        {WALLET_ITEM_FILE, std::string("a.txt", 6), 0640, 1700000000, 123456789, ""},
        {WALLET_ITEM_FOLDER, std::string("empty", 6), 0700, 1700000000, 0, ""},
        {WALLET_ITEM_LINK, std::string("link", 5), 0, 1700000000, 500000000, "a.txt"},
    };
    const std::string block = from_hex(python("block '" + items_json(items) + "'"));
    // Pins the layout itself: had the script and the engine changed in the same way, the other
    // tests would still agree with each other.
    EXPECT_EQ(
        "6b75766f5f77616c6c65745f74726565"
        "03000000000000006a00000000000000"
        "01000000a001000000f1536500000000"
        "15cd5b070600000000000000612e7478"
        "740002000000c001000000f153650000"
        "0000000000000600000000000000656d"
        "70747900030000000000000000f15365"
        "000000000065cd1d0500000005000000"
        "6c696e6b00612e747874000000000000"
        "00000000000000000000000000000000",
        to_hex(block));
    const std::string records = record(std::string("a.txt", 6), "hello");
    // The salt and the IV stand in the clear; the header, the records and the block are encrypted
    // as one stream.
    std::string file = salt + iv +
                       openssl_cbc(true,
                                   header_plain(records.size(), 1, 201) + padded_records(records) +
                                       block,
                                   key, to_hex(iv));
    // Computed over all the bytes before it, so it has to be appended last.
    file += python_trailer(file, key);
    // 16 of salt, 16 of IV, 32 of header, 32 of padded records, 160 of block and 48 of trailer
    // make 304.
    ASSERT_EQ(304u, file.size());
    EXPECT_EQ(
        "6b75766f5f77616c6c65745f6d616331"
        "df54565dc31aa02ec6d18be67bf21146b7f7071e386166dcecb99883df93eee7",
        to_hex(file.substr(file.size() - 48)));
    create("example");  // its folder
    // Overwrites the wallet that create has just made, so what is opened next is the crafted file.
    write_file(path("example"), file, 0600);
    // The password has to be the one the key was derived from, not the fixture's own.
    wallet_handle *handle = open("example", "pw");
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(sorted(items), items_of(handle));
    wallet_close(&handle);
}

TEST_F(TreeAttributes, ABlockAWriterWouldNotWriteIsDamage) {
    const std::string records = record(std::string("a.txt", 6), "hello");
    const std::string good = from_hex(python("block '" + items_json(kItems) + "'"));
    // Works on a copy, so every case differs from the good block in one byte.
    auto changed = [&](size_t at, char byte) {
        std::string bytes = good;
        bytes[at] = byte;
        return bytes;
    };
    struct Case {
        const char *name;
        uint16_t version;
        std::string block;
    };
    // The offsets count from the block's start: the marker at 0, the number of items at 16, and
    // the first item at 32, beginning with its kind. The byte at 32 + 5 is the second of the mode.
    // The first item is a.txt with 0640, or 0x01A0; a 2 in that byte makes it 0x02A0, which is
    // 01240 and above 0777. The last byte of the block is padding.
    const std::vector<Case> cases = {
        {"version 201 without a block", 201, ""},
        {"version 200 with a block", 200, good},
        {"another marker", 201, changed(0, 'K')},
        {"one item more than it holds", 201, changed(16, static_cast<char>(kItems.size() + 1))},
        {"padding not zero", 201, changed(good.size() - 1, '\x01')},
        {"an unknown kind", 201, changed(32, '\x07')},
        {"a mode above 0777", 201, changed(32 + 5, '\x02')},
        {"a block of 32 zeros more", 201, good + std::string(32, '\0')},
        {"items out of order", 201,
         from_hex(python("block '" + items_json({kItems[1]}) + "'")).substr(0, 32)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from the element's address, so the loop has to run by reference. It
        // gives each case a wallet of its own, "w0", "w1" and so on.
        const std::string name = std::string("w") + std::to_string(&c - cases.data());
        // Crafted as the readable wallet in ABlockWrittenIndependentlyIsRead is, so the refusal
        // comes from the version or the block.
        craft(name, header_plain(records.size(), 1, c.version) + padded_records(records) + c.block,
              true);
        wallet_handle *handle = nullptr;
        EXPECT_EQ(WALLET_DECRYPT_FAILED,
                  wallet_open(&handle, kPassword, sizeof kPassword - 1, name.c_str(), kApp));
        EXPECT_EQ(WALLET_DECRYPT_FAILED, wallet_walk_entries(kPassword, sizeof kPassword - 1,
                                                             name.c_str(), kApp, nullptr, nullptr));
        int found = 0;
        // The record asked for is intact, but a damaged block behind it still has to fail the
        // extraction.
        EXPECT_EQ(WALLET_DECRYPT_FAILED,
                  wallet_extract_entry(kPassword, sizeof kPassword - 1, name.c_str(), kApp, "a.txt",
                                       6, -1, &found));
        WalkedItems walked = walk_items(name.c_str());
        EXPECT_EQ(WALLET_DECRYPT_FAILED, walked.status);
        EXPECT_TRUE(walked.items.empty()) << "items handed on from a damaged block";
        // Counts the calls that ask where an entry should go. It has to stay 0, which means the
        // block is checked before the first entry is handed out.
        int outputs = 0;
        EXPECT_EQ(WALLET_DECRYPT_FAILED, wallet_extract_all(
                                             kPassword, sizeof kPassword - 1, name.c_str(), kApp,
                                             [](void *count, const void *, uint32_t, uint32_t) {
                                                 ++*static_cast<int *>(count);
                                                 return -1;
                                             },
                                             [](void *, int, int) {}, &outputs, nullptr));
        EXPECT_EQ(0, outputs) << "entries handed out of a wallet with a damaged block";
    }
}

TEST_F(TreeAttributes, AFileItemFollowsItsEntry) {
    save_tree("w");
    wallet_handle *handle = open("w");
    int renamed = 0;
    ASSERT_EQ(WALLET_OK, wallet_rename_entry(handle, "a.txt", 6, "b/a.txt", 8, &renamed));
    ASSERT_EQ(WALLET_OK, wallet_remove_entry(handle, "sub/run.sh", 11));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    // Opened again so that the checks see what was saved, not just what the first handle held in
    // memory.
    handle = open("w");
    wallet_item item;
    EXPECT_EQ(0, wallet_find_item(handle, WALLET_ITEM_FILE, "a.txt", 6, &item));
    ASSERT_EQ(1, wallet_find_item(handle, WALLET_ITEM_FILE, "b/a.txt", 8, &item));
    // The mode and the time came along with the rename; the item was not made anew under the new
    // name.
    EXPECT_EQ(0640u, item.mode);
    EXPECT_EQ(123456789u, item.mtime_nanoseconds);
    EXPECT_EQ(0, wallet_find_item(handle, WALLET_ITEM_FILE, "sub/run.sh", 11, &item));
    // Folders and links are items alone: no entry takes them along.
    EXPECT_EQ(1, wallet_find_item(handle, WALLET_ITEM_FOLDER, "sub", 4, &item));
    EXPECT_EQ(1, wallet_find_item(handle, WALLET_ITEM_LINK, "sub/link", 9, &item));
    wallet_close(&handle);
}

TEST_F(TreeAttributes, AKeyHeldTwiceKeepsItsItemUntilTheLastGoes) {
    // A wallet may hold one key twice, but an item is found by its kind and name, so both entries
    // share a single item.
    save("w", {{"k", "1"}, {"k", "2"}});
    wallet_handle *handle = open("w");
    wallet_item given = {WALLET_ITEM_FILE, "k", 1, 0600, 5, 6, nullptr, 0};
    ASSERT_EQ(WALLET_OK, wallet_set_item(handle, &given, nullptr));
    wallet_item item;
    // Takes away one of the two entries. The other still bears the key, so the item has to stay
    // until the second removal.
    ASSERT_EQ(WALLET_OK, wallet_remove_entry(handle, "k", 1));
    EXPECT_EQ(1, wallet_find_item(handle, WALLET_ITEM_FILE, "k", 1, &item));
    ASSERT_EQ(WALLET_OK, wallet_remove_entry(handle, "k", 1));
    EXPECT_EQ(0, wallet_find_item(handle, WALLET_ITEM_FILE, "k", 1, &item));
    wallet_close(&handle);
}

TEST_F(TreeAttributes, AnItemSetAsItIsChangesNothing) {
    save_tree("w");
    const std::string before = read_file(path("w"));
    wallet_handle *handle = open("w");
    // Starts at 1 so that the 0 checked below must have been written by the call.
    int changed = 1;
    wallet_item given = as_wallet_item(kItems[0]);
    ASSERT_EQ(WALLET_OK, wallet_set_item(handle, &given, &changed));
    EXPECT_EQ(0, changed);
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    EXPECT_EQ(before, read_file(path("w")));  // not even saved again
}

TEST_F(TreeAttributes, ItemsNoWalletHoldsAreRefused) {
    save("w", {});
    wallet_handle *handle = open("w");
    // In order: no known kind, an empty name, a mode one above 0777, nanoseconds one above
    // 999999999, a link without a target, a link with a mode, a file with a target, and a null
    // name with a size. The fields beside the broken one are acceptable, so a row tests one rule.
    const std::vector<wallet_item> refused = {
        {0, "a", 1, 0, 0, 0, nullptr, 0},
        {WALLET_ITEM_FILE, "", 0, 0, 0, 0, nullptr, 0},
        {WALLET_ITEM_FILE, "a", 1, 01000, 0, 0, nullptr, 0},
        {WALLET_ITEM_FOLDER, "a", 1, 0755, 0, 1000000000, nullptr, 0},
        {WALLET_ITEM_LINK, "a", 1, 0, 0, 0, nullptr, 0},
        {WALLET_ITEM_LINK, "a", 1, 0777, 0, 0, "t", 1},
        {WALLET_ITEM_FILE, "a", 1, 0644, 0, 0, "t", 1},
        {WALLET_ITEM_FILE, nullptr, 1, 0644, 0, 0, nullptr, 0},
    };
    for (const wallet_item &item : refused)
        EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_set_item(handle, &item, nullptr))
            << &item - refused.data();
    // A refusal must leave no part of the item behind.
    EXPECT_EQ(0u, wallet_item_count(handle));
    wallet_close(&handle);
}

// Applies what `put` puts into a batch on the wallet `name`; the status and
// the outcomes.
int apply_batch(const std::string &name, const std::function<void(wallet_batch *)> &put,
                std::vector<int> *outcomes = nullptr) {
    wallet_batch *batch = nullptr;
    int status = wallet_batch_open(&batch, kPassword, std::strlen(kPassword), name.c_str(), kApp,
                                   nullptr);
    // A batch that does not open gets no changes, and outcomes stays as the caller passed it.
    if (status != WALLET_OK) return status;
    put(batch);
    status = wallet_batch_apply(batch);
    // Read after the apply, which decides them, and before the batch is freed. The order is that
    // in which the changes were put in, and they are collected even when the apply failed.
    for (size_t i = 0; outcomes != nullptr && i < wallet_batch_size(batch); ++i)
        outcomes->push_back(wallet_batch_outcome(batch, i, nullptr));
    wallet_batch_free(batch);
    return status;
}

// WALLET_OK means here that the batch took the change. Whether it alters the wallet is known after
// the apply, from its outcome: an item already held as given ends as WALLET_CHANGE_UNCHANGED.
void set_in(wallet_batch *batch, const Item &item) {
    wallet_item given = as_wallet_item(item);
    ASSERT_EQ(WALLET_OK, wallet_batch_set_item(batch, &given));
}

// The streaming save carries the block through and rewrites it as the
// changes leave it: items set and removed, a file item renamed and dropped
// with its entry, as a handle's save would.
TEST_F(TreeAttributes, ABatchRewritesTheItemsAsItsChangesLeaveThem) {
    save_tree("w");
    const Item folder{WALLET_ITEM_FOLDER, std::string("new", 4), 0750, 42, 7, ""};
    std::vector<int> outcomes;
    ASSERT_EQ(WALLET_OK, apply_batch(
                             "w",
                             [&](wallet_batch *b) {
                                 wallet_batch_rename(b, "a.txt", 6, "b/a.txt", 8, 0);
                                 wallet_batch_remove(b, "sub/run.sh", 11, 0);
                                 set_in(b, folder);
                                 set_in(b, kItems[2]);  // as it is held
                                 wallet_batch_remove_item(b, WALLET_ITEM_LINK, "out", 4);
                                 wallet_batch_remove_item(b, WALLET_ITEM_LINK, "no", 3);
                             },
                             &outcomes));
    // One outcome for each change, in the order above. An item that is not there counts as missing
    // and does not fail the batch.
    EXPECT_EQ((std::vector<int>{WALLET_CHANGE_DONE, WALLET_CHANGE_DONE, WALLET_CHANGE_DONE,
                                WALLET_CHANGE_UNCHANGED, WALLET_CHANGE_DONE,
                                WALLET_CHANGE_MISSING}),
              outcomes);
    Item renamed = kItems[0];
    renamed.name = std::string("b/a.txt", 8);
    // Of the six items, sub/run.sh went with its entry and the link "out" was removed; a.txt goes
    // on under its new name and the new folder joins, which leaves five.
    const std::vector<Item> expected = sorted({renamed, kItems[2], kItems[3], kItems[4], folder});
    const std::string read = read_independently("w");
    EXPECT_NE(std::string::npos, read.find("\"version\": 201")) << read;
    EXPECT_NE(std::string::npos, read.find("\"items\": " + items_json(expected))) << read;
    wallet_handle *handle = open("w");
    EXPECT_EQ(expected, items_of(handle));
    EXPECT_EQ(1u, wallet_entry_count(handle));
    wallet_close(&handle);
}

// A batch that changes only an entry keeps the block byte for byte; one
// that leaves no items writes version 200, one that sets the first item
// version 201.
TEST_F(TreeAttributes, ABatchSetsTheVersionByTheItemsItLeaves) {
    save_tree("w");
    // The new entry makes the records longer, so the block has to move behind them with its items
    // unchanged.
    ASSERT_EQ(WALLET_OK,
              apply_batch("w", [](wallet_batch *b) { wallet_batch_add(b, "c", 2, "see", 3, 0); }));
    std::string read = read_independently("w");
    EXPECT_NE(std::string::npos, read.find("\"items\": " + items_json(sorted(kItems)))) << read;
    // The entries stay, so the version can fall back to 200 only because no item is left.
    ASSERT_EQ(WALLET_OK, apply_batch("w", [](wallet_batch *b) {
                  for (const Item &item : kItems)
                      wallet_batch_remove_item(b, item.kind, item.name.data(),
                                               static_cast<uint32_t>(item.name.size()));
              }));
    read = read_independently("w");
    EXPECT_NE(std::string::npos, read.find("\"version\": 200")) << read;
    EXPECT_NE(std::string::npos, read.find("\"items\": []")) << read;
    save("flat", {{"k", "v"}});
    ASSERT_EQ(WALLET_OK, apply_batch("flat", [](wallet_batch *b) { set_in(b, kItems[2]); }));
    read = read_independently("flat");
    EXPECT_NE(std::string::npos, read.find("\"version\": 201")) << read;
    EXPECT_NE(std::string::npos, read.find("\"items\": " + items_json({kItems[2]}))) << read;
    const std::string before = read_file(path("flat"));
    // The same item a second time. Equal bytes before and after show that a batch without effect
    // leaves the file alone.
    ASSERT_EQ(WALLET_OK, apply_batch("flat", [](wallet_batch *b) { set_in(b, kItems[2]); }));
    EXPECT_EQ(before, read_file(path("flat")));  // nothing to change: not written
}

// The items walked from the file are the ones an opened handle holds, in
// its order: a few of every kind, and more than one read of the block
// takes (names and targets crossing its buffers' ends).
TEST_F(TreeAttributes, ItemsWalkedFromTheFileAreTheHandlesItems) {
    save_tree("w");
    std::vector<Item> many = kItems;
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        // The filler of 0 to 96 letters varies the length of the names, so a read can end at many
        // different places within an item. The number keeps the names apart, and the appended '\0'
        // is counted in them. The mask keeps the mode within 0700: i = 100 gives 0100.
        many.push_back({WALLET_ITEM_FOLDER, "folder/" + std::string(i % 97, 'f') + n + '\0',
                        0700u & static_cast<uint32_t>(i), i, static_cast<uint32_t>(i), ""});
        // Times run downwards from 0 to cover negative ones, and targets are up to 304 bytes long:
        // 300 letters and four digits.
        many.push_back(
            {WALLET_ITEM_LINK, "link" + n + '\0', 0, -i, 0, std::string(1 + i % 300, 't') + n});
    }
    save("many", {{std::string("a.txt", 6), "hello"}});
    wallet_handle *handle = open("many");
    for (const Item &item : many) {
        wallet_item given = as_wallet_item(item);
        ASSERT_EQ(WALLET_OK, wallet_set_item(handle, &given, nullptr));
    }
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
    for (const char *name : {"w", "many"}) {
        SCOPED_TRACE(name);
        handle = open(name);
        // A copy, so the handle can be closed before the file is walked.
        const std::vector<Item> held = items_of(handle);
        wallet_close(&handle);
        WalkedItems walked = walk_items(name);
        EXPECT_EQ(WALLET_OK, walked.status);
        EXPECT_EQ(held.size(), walked.items.size());
        EXPECT_TRUE(held == walked.items);
    }
    // Compared with what was set as well, since the handle and the walk could both be wrong in the
    // same way.
    EXPECT_EQ(sorted(many), walk_items("many").items);
}

TEST_F(TreeAttributes, AWalletWithoutItemsWalksNone) {
    save("w", {{std::string("a.txt", 6), "hello"}});
    WalkedItems walked = walk_items("w");
    EXPECT_EQ(WALLET_OK, walked.status);
    EXPECT_TRUE(walked.items.empty());
    // No entries and no items: an empty wallet is still a success, not damage.
    save("empty", {});
    EXPECT_EQ(WALLET_OK, walk_items("empty").status);
}

// A damaged file (a byte of the records, of the block, of the trailer
// changed under the tag) hands on no item, with the status opening gives.
TEST_F(TreeAttributes, AWalletChangedUnderItsTagWalksNoItem) {
    save_tree("w");
    const std::string whole = read_file(path("w"));
    // Byte 70 lies behind the 64 bytes of salt, IV and header, so in the records. The trailer
    // takes the last 48 bytes, so 60 from the end falls in the block and the last byte in the
    // trailer.
    for (size_t at : {size_t{70}, whole.size() - 60, whole.size() - 1}) {
        SCOPED_TRACE("byte " + std::to_string(at) + " changed");
        // Taken from the whole file each time, so one byte at a time is damaged.
        std::string changed = whole;
        // Flipping a bit changes the byte whatever it held; writing a fixed value might not.
        changed[at] = static_cast<char>(changed[at] ^ 0x04);
        write_file(path("w"), changed);
        wallet_handle *handle = nullptr;
        const int opening = wallet_open(&handle, kPassword, sizeof kPassword - 1, "w", kApp);
        EXPECT_NE(WALLET_OK, opening);
        WalkedItems walked = walk_items("w");
        EXPECT_EQ(opening, walked.status);
        EXPECT_TRUE(walked.items.empty());
    }
    // Puts the good file back, so the failure below is due to the password alone.
    write_file(path("w"), whole);
    WalkedItems wrong;
    // Called directly because walk_items passes the fixture's password.
    wrong.status = wallet_walk_items_ex("wrong", 5, "w", kApp, collect_item, &wrong.items, nullptr);
    EXPECT_EQ(WALLET_WRONG_PASSWORD, wrong.status);
    EXPECT_TRUE(wrong.items.empty());
}

// A progress callback that asks to stop at its first call, by returning something other than 0.
int cancel_at_once(uint64_t, uint64_t, void *) { return 1; }

// The visitor ends the walk with WALLET_OK; a progress that cancels ends it
// before any item is handed on; a NULL visitor only checks.
TEST_F(TreeAttributes, AWalkOfItemsEndsWhenAsked) {
    save_tree("w");
    int calls = 0;
    // Asks to end at the second of six items. The count of 2 shows that the visitor is not called
    // again after that.
    auto stop_at_second = [](void *data, const wallet_item *) {
        return ++*static_cast<int *>(data) == 2 ? 1 : 0;
    };
    EXPECT_EQ(WALLET_OK, wallet_walk_items_ex(kPassword, sizeof kPassword - 1, "w", kApp,
                                              stop_at_second, &calls, nullptr));
    EXPECT_EQ(2, calls);
    // The temporary options live until the call returns, so passing them this way holds.
    WalkedItems cancelled = walk_items("w", With().progress(cancel_at_once, nullptr));
    EXPECT_EQ(WALLET_CANCELLED, cancelled.status);
    EXPECT_TRUE(cancelled.items.empty());
    EXPECT_EQ(WALLET_OK, wallet_walk_items_ex(kPassword, sizeof kPassword - 1, "w", kApp, nullptr,
                                              nullptr, nullptr));
}

// A wallet named by its path alone; options and names refused as the entry
// walk refuses them.
TEST_F(TreeAttributes, ItemsOfAWalletNamedByItsPath) {
    save_tree("w");
    const std::string file = path("w");
    // The path alone finds the wallet; neither its name nor the application is given.
    WalkedItems walked = walk_items(nullptr, With().path(file.c_str()));
    EXPECT_EQ(WALLET_OK, walked.status);
    EXPECT_EQ(sorted(kItems), walked.items);
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED,
              walk_items(nullptr, With().path((file + ".none").c_str())).status);
    wallet_options larger = WALLET_OPTIONS_INIT;
    // A size larger than the engine's own options is refused, not read as far as it is known.
    larger.size += 8;
    std::vector<Item> none;
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, walk_items("w", &larger).status);
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, walk_items("w", With().flags(WALLET_REPLACE)).status);
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, walk_items(nullptr).status);
    // A null password with a length is refused before the visitor is called, so the list stays
    // empty.
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_walk_items_ex(nullptr, 3, "w", kApp, collect_item, &none, nullptr));
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kuvo::test
