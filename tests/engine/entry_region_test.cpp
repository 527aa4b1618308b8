// The entry region learns from its own use which bytes may hold plaintext.
#include "entry_region.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string bytes_of(const kuvo::EntryRegion &region, size_t from, size_t length) {
    return std::string(reinterpret_cast<const char *>(region.data()) + from, length);
}

TEST(EntryRegion, CountsWhatWasHandedOutForWriting) {
    kuvo::EntryRegion region;
    ASSERT_TRUE(region.reserve(100));
    EXPECT_EQ(0u, region.written()) << "room reserved is not plaintext";
    std::memcpy(region.writable(10, 5), "plain", 5);
    EXPECT_EQ(15u, region.written());
    std::memcpy(region.writable(0, 3), "abc", 3);
    EXPECT_EQ(15u, region.written()) << "counts up to the furthest byte, never down";

    // Growing moves the pages, keeping the records and what is counted.
    ASSERT_TRUE(region.reserve(size_t{16} << 20));
    EXPECT_EQ(15u, region.written());
    EXPECT_EQ("plain", bytes_of(region, 10, 5));

    region.discard_from(12);
    EXPECT_EQ(12u, region.written());
    EXPECT_EQ(std::string("pl") + std::string(3, '\0'), bytes_of(region, 10, 5));
    EXPECT_EQ("abc", bytes_of(region, 0, 3));
    region.discard_from(40);
    EXPECT_EQ(12u, region.written()) << "nothing past what was written to discard";

    region.release();
    EXPECT_FALSE(region.present());
    EXPECT_EQ(0u, region.written());
}

}  // namespace
