// The entry store, on handles built directly so that damaged regions can be
// laid out byte by byte.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "entries.hpp"
#include "handle.hpp"
#include "wallet_fixture.hpp"

namespace {

using kuvo::test::record;
using kuvo::test::run_in_child;
using kuvo::test::TempDir;
using kuvo::test::write_file;
using kuvo::test::with_key_size;
using kuvo::test::with_value_size;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A handle as a fresh open leaves it: empty, with its key index built.
wallet_handle *fresh_handle() {
    auto *handle = new wallet_handle;
    kuvo::rebuild_key_index(*handle);
    return handle;
}

class EntryStore : public ::testing::Test {
protected:
    wallet_handle *handle = fresh_handle();
    void TearDown() override {
        if (handle != nullptr) delete std::exchange(handle, nullptr);
    }

    void add(const std::string &key, const std::string &value) {
        ASSERT_EQ(WALLET_OK,
                  wallet_add_entry(handle, key.data(), key.size(), value.data(), value.size()));
    }
    void remove(const std::string &key) {
        ASSERT_EQ(WALLET_OK, wallet_remove_entry(handle, key.data(), key.size()));
    }
    // Lays out a region as it might come out of a damaged file.
    void load(const std::string &bytes, uint64_t data_size, uint64_t count) {
        ASSERT_TRUE(handle->entries.allocate(bytes.size() + 1));
        std::memcpy(handle->entries.writable(0, bytes.size()), bytes.data(), bytes.size());
        handle->data_size = data_size;
        handle->entry_count = count;
        kuvo::rebuild_key_index(*handle);  // as opening does
    }
    Pairs iterate() const {
        Pairs seen;
        wallet_iterator it{};
        while (wallet_next_entry(handle, &it))
            seen.emplace_back(std::string(it.key, it.key_size),
                              std::string(it.value, it.value_size));
        return seen;
    }
    Pairs by_index() const {
        Pairs seen;
        wallet_entry e;
        for (uint64_t i = 0; wallet_entry_at(handle, i, &e); ++i)
            seen.emplace_back(std::string(e.key, e.key_size), std::string(e.value, e.value_size));
        return seen;
    }
    std::string find(const std::string &key) const {
        wallet_entry e;
        if (!wallet_find_entry(handle, key.data(), key.size(), &e)) return "<none>";
        return std::string(e.value, e.value_size);
    }
    // What a plain walk from the first record finds for the key.
    std::string find_by_walking(const std::string &key) const {
        for (const auto &[k, v] : iterate())
            if (k == key) return v;
        return "<none>";
    }
};

struct Script {
    const char *name;
    std::vector<std::pair<char, Pairs>> steps;  // '+' adds, '-' removes (by key)
    Pairs expected;
};

TEST_F(EntryStore, OperationSequences) {
    const Script scripts[] = {
        {"insertion order",
         {{'+', {{"a", "1"}, {"b", "22"}, {"c", "333"}}}},
         {{"a", "1"}, {"b", "22"}, {"c", "333"}}},
        {"remove first",
         {{'+', {{"a", "1"}, {"b", "2"}, {"c", "3"}}}, {'-', {{"a", ""}}}},
         {{"b", "2"}, {"c", "3"}}},
        {"remove middle",
         {{'+', {{"a", "1"}, {"b", "2"}, {"c", "3"}}}, {'-', {{"b", ""}}}},
         {{"a", "1"}, {"c", "3"}}},
        {"remove last",
         {{'+', {{"a", "1"}, {"b", "2"}, {"c", "3"}}}, {'-', {{"c", ""}}}},
         {{"a", "1"}, {"b", "2"}}},
        {"duplicate keys: removal takes the first",
         {{'+', {{"k", "old"}, {"k", "new"}}}, {'-', {{"k", ""}}}},
         {{"k", "new"}}},
        {"missing key removes nothing", {{'+', {{"a", "1"}}}, {'-', {{"zz", ""}}}}, {{"a", "1"}}},
        {"key one byte shorter does not match",
         {{'+', {{std::string("f.txt\0", 6), "x"}}}, {'-', {{"f.txt", ""}}}},
         {{std::string("f.txt\0", 6), "x"}}},
        {"empty value", {{'+', {{"e", ""}}}}, {{"e", ""}}},
        {"binary key and value",
         {{'+', {{std::string("\0\xff", 2), std::string("\0\0\1", 3)}}}},
         {{std::string("\0\xff", 2), std::string("\0\0\1", 3)}}},
    };
    for (bool indexed : {true, false})
        for (const Script &script : scripts) {
            SCOPED_TRACE(std::string(script.name) + (indexed ? ", indexed" : ", scanning"));
            delete std::exchange(handle, nullptr);
            handle = fresh_handle();
            if (!indexed) handle->index.reset();
            uint64_t expected_size = 0;
            for (const auto &[op, pairs] : script.steps)
                for (const auto &[k, v] : pairs) op == '+' ? add(k, v) : remove(k);
            for (const auto &[k, v] : script.expected) EXPECT_EQ(find_by_walking(k), find(k));
            for (const auto &[k, v] : script.expected) expected_size += 8 + k.size() + v.size();
            EXPECT_EQ(script.expected, iterate());
            EXPECT_EQ(script.expected, by_index());
            EXPECT_EQ(expected_size, wallet_data_size(handle));
            EXPECT_EQ(script.expected.size(), wallet_entry_count(handle));
            EXPECT_TRUE(handle->modified);
        }
}

TEST_F(EntryStore, DuplicateKeyFindsFirst) {
    add("k", "first");
    add("k", "second");
    EXPECT_EQ("first", find("k"));
}

// A wallet as opening leaves it has no key index: lookups scan until they
// have scanned as many records as the wallet holds, then build it. Every
// answer on the way, before, while and after it is built, and after
// removals drop it, is the scan's.
TEST_F(EntryStore, IndexBuiltWhenLookupsPayForIt) {
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back("key" + std::to_string(i % 250));  // 50 twice
    for (size_t i = 0; i < keys.size(); ++i) add(keys[i], std::string("v") + std::to_string(i));
    handle->index.reset();  // as opening leaves it
    EXPECT_EQ(find_by_walking("key299"), find("key299"));
    EXPECT_FALSE(handle->index.usable(wallet_data_size(handle))) << "one lookup scans";
    for (int round = 0; round < 3; ++round) {
        for (const std::string &key : {std::string("key7"), std::string("key249"),
                                       std::string("missing"), std::string("key30")})
            ASSERT_EQ(find_by_walking(key), find(key)) << key << " in round " << round;
        if (round == 0) remove("key7");
    }
    EXPECT_TRUE(handle->index.usable(wallet_data_size(handle))) << "many lookups build it";
    add("after", "a");
    EXPECT_EQ("a", find("after")) << "an entry added to a built index";
    for (int i = 0; i < 400; ++i) {
        std::string key = "key" + std::to_string(i % 260);
        ASSERT_EQ(find_by_walking(key), find(key)) << key;
    }
    // Entries appended without a lookup between them (the chain walked once)
    // are found by the index built later.
    handle->index.reset();
    for (int i = 0; i < 50; ++i)
        add(std::string("late") + std::to_string(i), std::string("l") + std::to_string(i));
    for (int i = 0; i < 600; ++i) {
        std::string key = (i % 2 ? "late" : "key") + std::to_string(i % 50);
        ASSERT_EQ(find_by_walking(key), find(key)) << key;
    }
    EXPECT_TRUE(handle->index.usable(wallet_data_size(handle)));
}

TEST_F(EntryStore, RemovingOnlyEntryFreesRegion) {
    add("only", "v");
    handle->modified = false;
    remove("only");
    EXPECT_FALSE(handle->entries.present());
    EXPECT_EQ(0u, wallet_data_size(handle));
    EXPECT_EQ(0u, wallet_entry_count(handle));
    EXPECT_TRUE(handle->modified);
    EXPECT_EQ(Pairs{}, iterate());
}

TEST_F(EntryStore, RemovalZeroesFreedTail) {
    add("a", "1111");
    add("b", "2222");
    size_t before = wallet_data_size(handle);
    remove("a");
    const unsigned char *region = handle->entries.data();
    for (size_t i = wallet_data_size(handle); i < before; ++i) EXPECT_EQ(0, region[i]) << i;
}

TEST_F(EntryStore, EmptyValueViewPointsPastKey) {
    add("key", "");
    wallet_entry e;
    ASSERT_EQ(1, wallet_find_entry(handle, "key", 3, &e));
    EXPECT_EQ(e.key + 3, e.value);
    EXPECT_EQ(0u, e.value_size);
    EXPECT_EQ(11u, wallet_data_size(handle));
}

TEST_F(EntryStore, FindByValue) {
    add("a", "");
    add("b", "same");
    add("c", "same");
    wallet_entry e;
    ASSERT_EQ(1, wallet_find_by_value(handle, "same", 4, &e));
    EXPECT_EQ("b", std::string(e.key, e.key_size));
    ASSERT_EQ(1, wallet_find_by_value(handle, nullptr, 0, &e));
    EXPECT_EQ("a", std::string(e.key, e.key_size));
    EXPECT_EQ(0, wallet_find_by_value(handle, "sam", 3, &e));
    EXPECT_EQ(0, wallet_find_by_value(handle, nullptr, 4, &e));
}

TEST_F(EntryStore, BoundsAndNullArguments) {
    wallet_entry e;
    wallet_iterator it{};
    EXPECT_EQ(0, wallet_next_entry(handle, &it));
    EXPECT_EQ(0, wallet_entry_at(handle, 0, &e));
    add("a", "1");
    EXPECT_EQ(1, wallet_entry_at(handle, 0, &e));
    EXPECT_EQ(0, wallet_entry_at(handle, 1, &e));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_add_entry(handle, "k", 0, "v", 1));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_add_entry(handle, nullptr, 1, "v", 1));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_add_entry(nullptr, "k", 1, "v", 1));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_remove_entry(handle, nullptr, 1));
    EXPECT_EQ(0, wallet_find_entry(nullptr, "a", 1, &e));
    EXPECT_EQ(0, wallet_has_entry(handle, nullptr, 1));
    EXPECT_EQ(0, wallet_next_entry(handle, nullptr));
    EXPECT_EQ(0u, wallet_data_size(nullptr));
    EXPECT_EQ(0u, wallet_entry_count(nullptr));
    EXPECT_EQ(nullptr, wallet_raw_data(nullptr));
    // A null value with a size stores an empty value.
    ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, "n", 1, nullptr, 7));
    EXPECT_EQ("", find("n"));
}

TEST_F(EntryStore, ViewsAsArgumentsSurviveGrowth) {
    add("first", std::string(100, 'x'));
    for (int i = 0; i < 50; ++i) {
        wallet_entry e;
        ASSERT_EQ(1, wallet_entry_at(handle, 0, &e));
        ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, e.key, e.key_size, e.value, e.value_size));
    }
    for (const auto &[k, v] : iterate()) {
        EXPECT_EQ("first", k);
        EXPECT_EQ(std::string(100, 'x'), v);
    }
}

struct Damaged {
    const char *name;
    std::string region;
    uint64_t data_size;
    uint64_t count;
    Pairs readable;     // what iteration and indexing still return
    bool chain_intact;  // the records still run unbroken to the data size
};

TEST_F(EntryStore, DamagedRecordsEndTheScan) {
    std::string good = record("a", "1");
    const Damaged cases[] = {
        {"key size runs past the end",
         good + with_key_size(record("b", "2"), 0x50),
         20,
         2,
         {{"a", "1"}},
         false},
        {"value size runs past the end",
         good + with_value_size(record("b", "2"), 0xffffffff),
         20,
         2,
         {{"a", "1"}},
         false},
        {"sizes wrap a 32-bit sum",
         with_value_size(with_key_size(record("a", "1"), 0xffffffff), 0xffffffff),
         10,
         1,
         {},
         false},
        {"head cut short", good + std::string(4, '\0'), 14, 2, {{"a", "1"}}, false},
        {"count larger than the records", good, 10, 1000, {{"a", "1"}}, true},
    };
    for (const Damaged &c : cases) {
        SCOPED_TRACE(c.name);
        delete std::exchange(handle, nullptr);
        handle = fresh_handle();
        load(c.region, c.data_size, c.count);
        EXPECT_EQ(c.readable, iterate());
        EXPECT_EQ(c.readable, by_index());
        EXPECT_EQ("<none>", find("b"));
        wallet_entry e;
        EXPECT_EQ(0, wallet_find_by_value(handle, "2", 1, &e));
        EXPECT_EQ(WALLET_OK, wallet_remove_entry(handle, "b", 1));
        // An entry added behind a break could never be found: refused, and
        // the wallet is left exactly as it was.
        uint64_t size_before = wallet_data_size(handle);
        int added = wallet_add_entry(handle, "b", 1, "new", 3);
        if (c.chain_intact) {
            EXPECT_EQ(WALLET_OK, added);
            EXPECT_EQ("new", find("b"));
        } else {
            EXPECT_EQ(WALLET_DECRYPT_FAILED, added);
            EXPECT_EQ(size_before, wallet_data_size(handle));
            EXPECT_EQ(c.readable, iterate());
            EXPECT_FALSE(handle->modified);
        }
        EXPECT_EQ(find_by_walking("b"), find("b"));
    }
}

TEST_F(EntryStore, DamagedCountDoesNotDropOtherRecords) {
    load(record("a", "1") + record("b", "2"), 20, 1);
    remove("a");
    EXPECT_EQ((Pairs{{"b", "2"}}), iterate());
}

TEST_F(EntryStore, PendingEntryCommitsOrLeavesNoTrace) {
    add("a", "1");
    const uint64_t size = wallet_data_size(handle);
    {
        // A large value announced, a little of it written: only that little
        // counts as plaintext, and it is wiped when the entry is abandoned.
        kuvo::PendingEntry abandoned(*handle);
        ASSERT_TRUE(abandoned.begin("b", 1, 64u << 20).ok());
        std::memcpy(abandoned.value(0, 3), "sec", 3);
        EXPECT_EQ(size + 8 + 1 + 3, handle->entries.written());
    }
    EXPECT_EQ((Pairs{{"a", "1"}}), iterate());
    EXPECT_EQ(size, handle->entries.written());
    const unsigned char *after = handle->entries.data() + size;
    EXPECT_EQ(std::string(12, '\0'), std::string(reinterpret_cast<const char *>(after), 12))
        << "an abandoned entry is wiped";
    kuvo::PendingEntry kept(*handle);
    ASSERT_TRUE(kept.begin("b", 1, 3).ok());
    std::memcpy(kept.value(0, 3), "new", 3);
    kept.commit();
    EXPECT_EQ((Pairs{{"a", "1"}, {"b", "new"}}), iterate());
}

// A value that does not arrive whole adds nothing, leaves the descriptor's
// offset past what was read, and costs the memory of what came, not of what
// was announced.
TEST_F(EntryStore, ValueFromADescriptorThatEndsEarly) {
    TempDir dir;
    struct Case {
        const char *name;
        size_t stored;      // bytes the file holds
        uint32_t declared;  // bytes the caller asks for
    } cases[] = {
        {"small file", 100, 200},
        {"large file, read several runs at once", size_t{9} << 20, 10u << 20},
        {"empty file", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "value", std::string(c.stored, 'v'));
        int fd = ::open((dir / "value").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        errno = ENOENT;  // what another call may have left
        EXPECT_EQ(WALLET_FILE_OPEN_FAILED,
                  wallet_add_entry_from_fd(handle, "k", 1, fd, c.declared));
        EXPECT_EQ(EIO, errno) << "an early end says so, however the value was read";
        EXPECT_EQ(static_cast<off_t>(c.stored), ::lseek(fd, 0, SEEK_CUR));
        ::close(fd);
        EXPECT_EQ(0u, wallet_entry_count(handle));
    }
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    ASSERT_EQ(3, ::write(ends[1], "abc", 3));
    ::close(ends[1]);
    errno = ENOENT;
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, wallet_add_entry_from_fd(handle, "k", 1, ends[0], 10));
    EXPECT_EQ(EIO, errno) << "a pipe that ends early";
    ::close(ends[0]);
    EXPECT_EQ(0u, wallet_entry_count(handle));
    add("a", "1");
    int fd = ::open((dir / "value").c_str(), O_RDONLY);
    write_file(dir / "value", "exact");
    EXPECT_EQ(WALLET_OK, wallet_add_entry_from_fd(handle, "k", 1, fd, 5));
    EXPECT_EQ(5, ::lseek(fd, 0, SEEK_CUR));
    ::close(fd);
    EXPECT_EQ((Pairs{{"a", "1"}, {"k", "exact"}}), iterate());
}

// The child's peak is measured from what it was at its start: a forked
// child starts out resident with every page the test process holds (under
// AddressSanitizer, whatever earlier tests freed into its quarantine too).
TEST_F(EntryStore, AnnouncedValueThatNeverComesCostsNoMemory) {
    constexpr uint32_t kAnnounced = 1u << 30;
    int peak_mib = run_in_child([&] {
        int ends[2];
        if (::pipe(ends) != 0) return 255;
        ::close(ends[1]);  // an empty pipe: the value ends at once
        rusage before, after;
        ::getrusage(RUSAGE_SELF, &before);
        if (wallet_add_entry_from_fd(handle, "k", 1, ends[0], kAnnounced) !=
            WALLET_FILE_OPEN_FAILED)
            return 254;
        ::getrusage(RUSAGE_SELF, &after);
        return static_cast<int>(std::min<long>((after.ru_maxrss - before.ru_maxrss) / 1024, 253));
    });
    EXPECT_LT(peak_mib, 64) << "the process grew by what was announced";
}

// A value read to the end of its stream; with WALLET_REPLACE the entry of
// that key gives way to it, unless it holds the same bytes (then the handle
// is not even modified).
TEST_F(EntryStore, ValueFromAStream) {
    TempDir dir;
    auto stream = [&](const std::string &bytes, unsigned flags, int *changed) {
        write_file(dir / "s", bytes);
        int fd = ::open((dir / "s").c_str(), O_RDONLY);
        int status = wallet_add_entry_from_stream(handle, "k", 1, fd, flags, changed);
        ::close(fd);
        return status;
    };
    int changed = -1;
    EXPECT_EQ(WALLET_OK, stream("abc", 0, &changed));
    EXPECT_EQ(wallet_data_size(handle), handle->entries.written())
        << "only what the stream brought counts as plaintext (to be wiped, paged in)";
    remove("k");
    EXPECT_EQ(WALLET_OK, stream(std::string(3 << 20, 'x'), 0, &changed));
    EXPECT_EQ(1, changed);
    add("a", "1");
    handle->modified = false;
    EXPECT_EQ(WALLET_OK, stream(std::string(3 << 20, 'x'), WALLET_REPLACE, &changed));
    EXPECT_EQ(0, changed);
    EXPECT_FALSE(handle->modified);
    EXPECT_EQ(WALLET_OK, stream("new", WALLET_REPLACE, &changed));
    EXPECT_EQ(1, changed);
    EXPECT_EQ((Pairs{{"a", "1"}, {"k", "new"}}), iterate());
    EXPECT_EQ(WALLET_OK, stream("", WALLET_REPLACE, nullptr));
    EXPECT_EQ((Pairs{{"a", "1"}, {"k", ""}}), iterate());
    // Failures change nothing.
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED,
              wallet_add_entry_from_stream(handle, "z", 1, -1, 0, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_add_entry_from_stream(handle, "z", 1, 0, 2, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_add_entry_from_stream(handle, "z", 0, 0, 0, nullptr));
    EXPECT_EQ((Pairs{{"a", "1"}, {"k", ""}}), iterate());
}

// A key held more than once (plain adds, or another writer): a replace
// leaves only the new value, even when the first copy holds it already,
// so that no lookup finds an older one.
TEST_F(EntryStore, ReplacingAKeyHeldTwice) {
    TempDir dir;
    write_file(dir / "s", "new");
    struct Case {
        const char *name;
        Pairs held;
    } cases[] = {
        {"two old values", {{"k", "old 1"}, {"a", "1"}, {"k", "old 2"}}},
        {"the first holds the new value", {{"k", "new"}, {"a", "1"}, {"k", "old"}}},
        {"the last holds the new value", {{"k", "old"}, {"a", "1"}, {"k", "new"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        while (wallet_entry_count(handle) != 0) remove(iterate().front().first);
        for (const auto &[key, value] : c.held) add(key, value);
        int fd = ::open((dir / "s").c_str(), O_RDONLY);
        int changed = -1;
        EXPECT_EQ(WALLET_OK,
                  wallet_add_entry_from_stream(handle, "k", 1, fd, WALLET_REPLACE, &changed));
        ::close(fd);
        EXPECT_EQ(1, changed);
        EXPECT_EQ("new", find("k"));
        EXPECT_EQ((Pairs{{"a", "1"}, {"k", "new"}}), iterate());
        EXPECT_EQ(2u, wallet_entry_count(handle));
    }
    // The key given as a view of the first copy, whose bytes move away as
    // the region grows and as that copy is removed.
    while (wallet_entry_count(handle) != 0) remove(iterate().front().first);
    for (const auto &[key, value] : cases[0].held) add(key, value);
    wallet_entry view;
    ASSERT_EQ(1, wallet_find_entry(handle, "k", 1, &view));
    int fd = ::open((dir / "s").c_str(), O_RDONLY);
    EXPECT_EQ(WALLET_OK,
              wallet_add_entry_from_stream(handle, view.key, 1, fd, WALLET_REPLACE, nullptr));
    ::close(fd);
    EXPECT_EQ((Pairs{{"a", "1"}, {"k", "new"}}), iterate());
}

}  // namespace

namespace {

// Renaming shifts what follows by the change in key size: the order, the
// values, lookups through the index and the sizes all follow.
TEST_F(EntryStore, RenameInPlace) {
    struct Case {
        const char *what;
        std::string from, to;
        int renamed;
        Pairs expected;
    } cases[] = {
        {"same size", "b", "x", 1, {{"a", "1"}, {"x", "22"}, {"c", "333"}}},
        {"longer, in the middle",
         "b",
         "bbbbbbbb",
         1,
         {{"a", "1"}, {"bbbbbbbb", "22"}, {"c", "333"}}},
        {"shorter, first", "a", "", 0, {}},
        {"last, longer", "c", "cc", 1, {{"a", "1"}, {"b", "22"}, {"cc", "333"}}},
        {"missing", "zz", "y", 0, {{"a", "1"}, {"b", "22"}, {"c", "333"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        delete std::exchange(handle, nullptr);
        handle = fresh_handle();
        add("a", "1");
        add("b", "22");
        add("c", "333");
        handle->modified = false;
        if (c.to.empty()) {
            EXPECT_EQ(WALLET_INVALID_ARGUMENT,
                      wallet_rename_entry(handle, c.from.data(), c.from.size(), "", 0, nullptr));
            continue;
        }
        int renamed = -1;
        ASSERT_EQ(WALLET_OK, wallet_rename_entry(handle, c.from.data(), c.from.size(), c.to.data(),
                                                 c.to.size(), &renamed));
        EXPECT_EQ(c.renamed, renamed);
        EXPECT_EQ(c.renamed == 1, handle->modified);
        EXPECT_EQ(c.expected, iterate());
        EXPECT_EQ(c.expected, by_index());
        uint64_t size = 0;
        for (const auto &[k, v] : c.expected) {
            EXPECT_EQ(v, find(k));
            size += 8 + k.size() + v.size();
        }
        EXPECT_EQ(size, wallet_data_size(handle));
        EXPECT_EQ("<none>", find(c.renamed == 1 ? c.from : "nothing"));
    }
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_rename_entry(nullptr, "a", 1, "b", 1, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_rename_entry(handle, nullptr, 1, "b", 1, nullptr));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_rename_entry(handle, "a", 1, nullptr, 1, nullptr));
}

// A key that is a view into the region itself survives the region moving
// as it grows.
TEST_F(EntryStore, RenameToAViewOfTheRegion) {
    add("first", std::string(100000, 'v'));
    add("b", "2");
    wallet_entry view;
    ASSERT_EQ(1, wallet_find_entry(handle, "first", 5, &view));
    ASSERT_EQ(WALLET_OK, wallet_rename_entry(handle, "b", 1, view.value, 5000, nullptr));
    EXPECT_EQ("2", find(std::string(5000, 'v')));
}

}  // namespace
