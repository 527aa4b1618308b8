// Regular files that report a size of 0 and hold bytes all the same (the
// kernel's /proc and /sys files, some FUSE file systems): read to their
// end, as standard input is.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_fixture.hpp"

namespace kuvo::test {
namespace {

class UnsizedFiles : public ScriptedCli {
protected:
    void SetUp() override {
        ScriptedCli::SetUp();
        version = read_file("/proc/version");
        struct stat info {};
        ASSERT_EQ(0, ::stat("/proc/version", &info));
        ASSERT_EQ(0, info.st_size) << "the kernel reports a size for /proc/version";
        ASSERT_FALSE(version.empty());
    }
    std::string version;
};

TEST_F(UnsizedFiles, AreReadToTheirEnd) {
    ::mkdir(cwd("in").c_str(), 0755);
    ASSERT_EQ(0, ::symlink("/proc/version", cwd("in/version").c_str()));
    write_file(cwd("in/empty"), "");
    struct Case {
        std::vector<std::string> arguments;
        Entries after;
    } cases[] = {
        {{"--create", "--add", "/proc/version"}, {{stored("version"), version}}},
        {{"--create", "--replace", "--add", "/proc/version"}, {{stored("version"), version}}},
        {{"--create", "--add-all", "in"}, {{stored("empty"), ""}, {stored("version"), version}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[c.arguments.size() - 2] + " " + c.arguments.back());
        wallet_remove("w", kCliApp);
        Batch run = batch(c.arguments);
        EXPECT_EQ("", run.errors);
        EXPECT_EQ(0, run.status);
        Entries got = entries("w", "pw");
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.after, got);
    }
    Batch sealed = run_batch({"--password-file", "pw", "--encrypt", "/proc/version", "v.kvf"});
    EXPECT_EQ("", sealed.errors);
    EXPECT_EQ(0, sealed.status);
    Batch opened = run_batch({"--password-file", "pw", "--decrypt", "v.kvf", "v.txt"});
    EXPECT_EQ(0, opened.status) << opened.errors;
    EXPECT_EQ(version, read_file(cwd("v.txt")));
}

// A read that fails is named with its reason, and nothing is stored or
// made: /proc/self/mem reports no size, and its first page, never mapped,
// cannot be read.
TEST_F(UnsizedFiles, ReadFailuresSayWhy) {
    make_wallet("w", "pw", {{stored("a"), "1"}});
    const std::string before = read_file(wallet_path("w"));
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "--replace" : "");
        std::vector<std::string> arguments = {"--add", "/proc/self/mem"};
        if (replace) arguments.insert(arguments.begin(), "--replace");
        Batch run = batch(arguments);
        EXPECT_EQ("failed to add file to the wallet: /proc/self/mem: Input/output error\n",
                  run.errors);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(before, read_file(wallet_path("w")));
    }
    Batch sealed = run_batch({"--password-file", "pw", "--encrypt", "/proc/self/mem", "m.kvf"});
    EXPECT_EQ("failed to read file: /proc/self/mem: Input/output error\n", sealed.errors);
    EXPECT_EQ(1, sealed.status);
    EXPECT_FALSE(file_exists(cwd("m.kvf")));
}

}  // namespace
}  // namespace kuvo::test
