#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "wallet_fixture.hpp"

namespace kuvo::test {
namespace {

class Location : public WalletFiles {
protected:
    std::vector<std::string> list(bool *was_null = nullptr) {
        int count = -7;
        char **names = wallet_list(kApp, &count);
        if (was_null != nullptr) *was_null = names == nullptr;
        std::vector<std::string> out;
        if (names != nullptr)
            for (int i = 0; i < count; ++i) {
                out.emplace_back(names[i]);
                std::free(names[i]);
            }
        std::free(names);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Location, DirectoryPathComesFromUserDatabase) {
    char buffer[512];
    std::string expected = wallet_directory_of(kApp);
    EXPECT_EQ(static_cast<int>(expected.size()),
              wallet_directory_path(buffer, sizeof buffer, kApp));
    EXPECT_EQ(expected, buffer);
    char small[8];
    EXPECT_EQ(static_cast<int>(expected.size()), wallet_directory_path(small, sizeof small, kApp));
    EXPECT_EQ(expected.substr(0, 7), small);
    EXPECT_EQ(-1, wallet_directory_path(buffer, sizeof buffer, nullptr));
    // No buffer: the length alone, or a refusal where bytes were to go.
    EXPECT_EQ(static_cast<int>(expected.size()), wallet_directory_path(nullptr, 0, kApp));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_directory_path(nullptr, 100, kApp));
}

TEST_F(Location, ListingWallets) {
    bool was_null = false;
    EXPECT_TRUE(list(&was_null).empty());
    EXPECT_TRUE(was_null) << "no directory";
    run_shell("mkdir -p '" + directory() + "'");
    EXPECT_TRUE(list(&was_null).empty());
    EXPECT_TRUE(was_null) << "empty directory";
    create("work");
    create("a");
    write_file(directory() + ".kvw", "x");  // the empty name, as an older version made it
    for (const char *other : {"abcd", "work.kvw.tmp", "notes.txt"})
        write_file(directory() + other, "x");
    ::mkdir((directory() + "notes").c_str(), 0755);
    ::mkdir((directory() + "dir.kvw").c_str(), 0755);
    EXPECT_EQ((std::vector<std::string>{"a", "work"}), list());
}

TEST_F(Location, LongNamesAreNeverCut) {
    std::string name(250, 'n');
    create(name);
    EXPECT_EQ(0, wallet_exists(name.c_str(), kApp));
    EXPECT_TRUE(file_exists(path(name)));
    EXPECT_EQ(std::vector<std::string>{name}, list());
    EXPECT_NE(0, wallet_exists(name.substr(0, 200).c_str(), kApp));
}

TEST_F(Location, ExistsAndRemove) {
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_exists(nullptr, kApp));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_exists("w", nullptr));
    EXPECT_NE(0, wallet_exists("w", kApp));
    create("w");
    EXPECT_EQ(0, wallet_exists("w", kApp));
    EXPECT_EQ(0, wallet_remove("w", kApp));
    EXPECT_NE(0, wallet_exists("w", kApp));
    EXPECT_EQ(0, wallet_remove("w", kApp));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_remove(nullptr, kApp));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_remove("../w", kApp));
    // Something at the name that cannot be removed is a failure, not a removal.
    ASSERT_EQ(0, ::mkdir(path("stuck").c_str(), 0700));
    EXPECT_EQ(WALLET_FILE_OPEN_FAILED, wallet_remove("stuck", kApp));
    EXPECT_TRUE(file_exists(path("stuck")));
    // A dangling link at the name is removed like any link.
    ASSERT_EQ(0, ::symlink("/nonexistent/x.kvw", path("dangling").c_str()));
    EXPECT_EQ(WALLET_OK, wallet_remove("dangling", kApp));
    EXPECT_FALSE(file_exists(path("dangling")));
}

// The empty name would be the hidden file ".kvw", which no listing shows:
// it is refused like the other names that are not plain. One that an
// older version made stays unlisted.
TEST_F(Location, EmptyNameIsNoWallet) {
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_create(kPassword, 3, "", kApp));
    EXPECT_FALSE(file_exists(directory() + ".kvw"));
    wallet_handle *handle = nullptr;
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_open(&handle, kPassword, 3, "", kApp));
    EXPECT_NE(0, wallet_exists("", kApp));
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_remove("", kApp));
    create("w");
    write_file(directory() + ".kvw", "made by an older version");
    EXPECT_EQ(std::vector<std::string>{"w"}, list());
}

// No application name can steer a wallet outside its own directory under
// the wallets root, nor into the root itself.
TEST_F(Location, ApplicationNamesFollowTheWalletNameRule) {
    const std::string root = wallets_root();
    run_shell("mkdir -p '" + root + "/x' '" + test_home() + "/elsewhere'");
    for (const char *application : {"", ".", "..", "a/b", "../../../../elsewhere/x", "/"}) {
        SCOPED_TRACE(std::string("application name \"") + application + "\"");
        EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_create("p", 1, "w", application));
        wallet_handle *handle = nullptr;
        EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_open(&handle, "p", 1, "w", application));
        EXPECT_EQ(nullptr, handle);
        EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_remove("w", application));
        EXPECT_NE(0, wallet_exists("w", application));
        int count = -7;
        EXPECT_EQ(nullptr, wallet_list(application, &count));
        EXPECT_EQ(-7, count);
        char buffer[300];
        EXPECT_EQ(-1, wallet_directory_path(buffer, sizeof buffer, application));
        EXPECT_EQ(-1, wallet_header_version("w", application, "p", 1));
    }
    EXPECT_EQ("", run_shell("find '" + test_home() + "' -name '*.kvw'"));
}

}  // namespace
}  // namespace kuvo::test
