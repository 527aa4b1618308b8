// The key index on its own, with hashes chosen to collide, to land at the
// end of the table and to outgrow it: every record appended stays findable,
// and among candidates of one hash the lowest offset that matches wins.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "key_index.hpp"

namespace {

using kuvo::KeyIndex;

struct Appended {
    uint64_t hash;
    uint64_t offset;
};

// Appends records of 10 bytes each at offsets 0, 10, 20 ... under `hashes`.
std::vector<Appended> fill(KeyIndex &index, const std::vector<uint64_t> &hashes,
                           uint64_t expected = 0) {
    index.start(expected);
    std::vector<Appended> appended;
    for (uint64_t hash : hashes) {
        uint64_t offset = appended.size() * 10;
        index.append(hash, offset, 10);
        appended.push_back({hash, offset});
    }
    return appended;
}

// The lowest offset stored under `hash` for which `accepts` holds, as a
// scan from the start would find it.
template <class Accepts>
std::optional<uint64_t> lookup(const KeyIndex &index, uint64_t hash, Accepts accepts) {
    uint64_t offset = 0;
    if (!index.first(hash, accepts, offset)) return std::nullopt;
    return offset;
}

TEST(KeyIndex, EveryRecordStaysFindable) {
    struct Case {
        const char *name;
        std::vector<uint64_t> hashes;
        uint64_t expected;
    };
    std::vector<uint64_t> one_hash(300, 0xabcdef), last_slot, spread;
    // Hashes whose home is the last slot of every table size: their probes
    // wrap around to the start.
    for (uint64_t i = 0; i < 200; ++i) last_slot.push_back(~uint64_t{0} - (i % 3));
    for (uint64_t i = 0; i < 20000; ++i) spread.push_back(i * 0x9e3779b97f4a7c15ull);
    const Case cases[] = {
        {"one hash for all, through several growths", one_hash, 0},
        {"homes at the end of the table", last_slot, 0},
        {"many hashes, grown as they come", spread, 0},
        {"many hashes, sized up front", spread, spread.size()},
        {"a count far below the records", spread, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeyIndex index;
        std::vector<Appended> appended = fill(index, c.hashes, c.expected);
        EXPECT_TRUE(index.usable(appended.size() * 10));
        for (const Appended &a : appended) {
            auto exactly = [&](uint64_t candidate) { return candidate == a.offset; };
            ASSERT_EQ(a.offset, lookup(index, a.hash, exactly).value_or(~uint64_t{0}));
        }
    }
}

TEST(KeyIndex, LowestMatchingOffsetWins) {
    KeyIndex index;
    // Offsets 0 .. 490 under one hash, with two other hashes between them.
    std::vector<uint64_t> hashes;
    for (int i = 0; i < 50; ++i) hashes.push_back(i % 5 == 4 ? 7 + i % 2 : 42);
    fill(index, hashes);
    std::set<uint64_t> asked;
    auto anything = [&](uint64_t candidate) {
        asked.insert(candidate);
        return true;
    };
    EXPECT_EQ(uint64_t{0}, lookup(index, 42, anything));
    for (uint64_t candidate : asked)
        EXPECT_NE(4u, candidate / 10 % 5) << candidate << " was stored under another hash";
    auto from_100 = [](uint64_t candidate) { return candidate >= 100 && candidate % 40 == 0; };
    EXPECT_EQ(uint64_t{120}, lookup(index, 42, from_100));
    EXPECT_FALSE(lookup(index, 42, [](uint64_t) { return false; }));
    EXPECT_FALSE(lookup(index, 43, anything));
}

TEST(KeyIndex, UnusableUntilStartedAndAfterReset) {
    KeyIndex index;
    EXPECT_FALSE(index.usable(0));
    EXPECT_FALSE(lookup(index, 1, [](uint64_t) { return true; }));
    fill(index, {1, 2, 3});
    EXPECT_TRUE(index.usable(30));
    EXPECT_FALSE(index.usable(31)) << "records past the chain are not indexed";
    index.reset();
    EXPECT_FALSE(index.usable(30));
    EXPECT_FALSE(lookup(index, 1, [](uint64_t) { return true; }));
}

}  // namespace
