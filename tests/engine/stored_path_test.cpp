// The rule for keys that name a file below a folder: what a retrieval may
// turn into folders without climbing out of the working directory.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "entries.hpp"
#include "handle.hpp"

namespace {

std::string names_of(size_t count, size_t length) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += (i > 0 ? "/" : "") + std::string(length, 'n');
    return path;
}

TEST(StoredPath, Rule) {
    const struct {
        std::string path;
        bool allowed;
    } cases[] = {
        {"report.txt", true},
        {"2024/q1/report.txt", true},
        {".hidden/..x/x..", true},
        {"a b/\xc3\xa9t\xc3\xa9", true},
        {std::string(255, 'n'), true},
        {"a/" + std::string(255, 'n'), true},
        {names_of(16, 255), true},  // 4,095 bytes
        {names_of(16, 255) + "n", false},
        {names_of(17, 240), false},  // 4,096 bytes, no name too long
        {"a/" + std::string(256, 'n'), false},
        {std::string(256, 'n'), false},
        {"", false},
        {"/", false},
        {"/etc/x", false},
        {"a/", false},
        {"a//b", false},
        {"a/./b", false},
        {"./a", false},
        {"a/.", false},
        {"../x", false},
        {"a/../../x", false},
        {"..", false},
        {".", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40) + " (" + std::to_string(c.path.size()) + " bytes)");
        std::string key = c.path + std::string(1, '\0');
        EXPECT_EQ(c.allowed ? 1 : 0,
                  wallet_is_path_key(key.data(), static_cast<uint32_t>(key.size())));
        // The key as this program stores it: its NUL counted, and last.
        EXPECT_EQ(0, wallet_is_path_key(c.path.data(), static_cast<uint32_t>(c.path.size())));
    }
    EXPECT_EQ(0, wallet_is_path_key(nullptr, 4));
    EXPECT_EQ(0, wallet_is_path_key("a/b\0", 5)) << "two NULs";
}

// Under WALLET_PATH_KEY the engine itself refuses a key that breaks the
// rule, and nothing changes.
TEST(StoredPath, AddedOnlyUnderTheRule) {
    auto *handle = new wallet_handle;
    kuvo::rebuild_key_index(*handle);
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe(pipe_ends));
    ASSERT_EQ(3, ::write(pipe_ends[1], "abc", 3));
    ::close(pipe_ends[1]);
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_add_entry_from_stream(handle, "../x", 5, pipe_ends[0],
                                                                    WALLET_PATH_KEY, nullptr));
    EXPECT_EQ(0u, wallet_entry_count(handle));
    EXPECT_EQ(WALLET_OK, wallet_add_entry_from_stream(handle, "a/x", 4, pipe_ends[0],
                                                      WALLET_PATH_KEY | WALLET_REPLACE, nullptr));
    wallet_entry entry;
    ASSERT_EQ(1, wallet_find_entry(handle, "a/x", 4, &entry));
    EXPECT_EQ("abc", std::string(entry.value, entry.value_size));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT,
              wallet_add_entry_from_stream(handle, "a/x", 4, pipe_ends[0], 4u, nullptr))
        << "an unknown flag";
    ::close(pipe_ends[0]);
    delete handle;
}

}  // namespace
