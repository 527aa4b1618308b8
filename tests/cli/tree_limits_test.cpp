// A tree of 100,000 files in 10,000 folders goes in and comes back whole,
// and adding it takes no more memory than adding the same files from one
// folder: the wallet and what is read ahead of it.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cli_fixture.hpp"

namespace kuvo::test {
namespace {

class TreeLimits : public ScriptedCli {
protected:
    // Runs the program in `directory` on the wallet `wallet`; its exit
    // status, and its peak resident memory in KiB. What it says goes to
    // `errors` if given, else must be nothing.
    int run_measured(const std::string &directory, const std::string &wallet,
                     const std::string &arguments, long &peak_kib, std::string *errors = nullptr) {
        std::string line = "cd '" + directory + "' && exec " + program_command() + " --wallet " +
                           wallet + " --password-file '" + cwd("pw") + "' --create " + arguments +
                           " >/dev/null 2>'" + cwd(".errors") + "'";
        pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        peak_kib = usage.ru_maxrss;
        if (errors != nullptr) {
            *errors = read_file(cwd(".errors"));
        } else {
            EXPECT_EQ("", read_file(cwd(".errors"))) << arguments;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string contents_of(int folder, int file) {
        return std::to_string(folder) + "/" + std::to_string(file) + std::string(100 + file, 'c');
    }
};

TEST_F(TreeLimits, HundredThousandFilesInTenThousandFolders) {
    constexpr int kFolders = 10000, kFilesEach = 10;
    ::mkdir(cwd("tree").c_str(), 0755);
    ::mkdir(cwd("flat").c_str(), 0755);
    for (int top = 0; top < 100; ++top) {
        const std::string outer = cwd("tree/t" + std::to_string(top));
        ::mkdir(outer.c_str(), 0755);
        for (int inner = 0; inner < kFolders / 100; ++inner) {
            const int folder = top * 100 + inner;
            const std::string path = outer + "/i" + std::to_string(inner);
            ::mkdir(path.c_str(), 0755);
            for (int file = 0; file < kFilesEach; ++file) {
                const std::string name = path + "/f" + std::to_string(file);
                write_file(name, contents_of(folder, file));
                ASSERT_EQ(0, ::link(name.c_str(), cwd("flat/" + std::to_string(folder) + "_" +
                                                      std::to_string(file))
                                                      .c_str()));
            }
        }
    }
    long flat_peak = 0, tree_peak = 0, get_peak = 0;
    ASSERT_EQ(0, run_measured(work.path(), "flat", "--add-all flat", flat_peak));
    ASSERT_EQ(0, run_measured(work.path(), "tree", "--recursive --add-all tree", tree_peak));
    wallet_handle *handle = nullptr;
    ASSERT_EQ(WALLET_OK, wallet_open(&handle, "pw", 2, "tree", kCliApp));
    EXPECT_EQ(uint64_t{kFolders * kFilesEach}, wallet_entry_count(handle));
    wallet_entry entry;
    ASSERT_EQ(1, wallet_find_entry(handle, "t42/i7/f3", 10, &entry));
    EXPECT_EQ(contents_of(4207, 3), std::string(entry.value, entry.value_size));
    wallet_close(&handle);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The list of paths is all a tree adds (some 10 MiB for 100,000 files).
    EXPECT_LE(tree_peak, flat_peak + (16 << 10))
        << "peak of the tree " << tree_peak << " KiB, of the same files flat " << flat_peak;
#endif
    ::mkdir(cwd("out").c_str(), 0755);
    ASSERT_EQ(0, run_measured(cwd("out"), "tree", "--recursive --get-all", get_peak));
    for (int folder = 0; folder < kFolders; ++folder)
        for (int file = 0; file < kFilesEach; ++file) {
            const std::string path = "out/t" + std::to_string(folder / 100) + "/i" +
                                     std::to_string(folder % 100) + "/f" + std::to_string(file);
            ASSERT_EQ(contents_of(folder, file), read_file(cwd(path))) << path;
        }
    std::printf(
        "peaks: --add-all of the files in one folder %ld KiB, of the tree %ld KiB, "
        "--get-all of the tree %ld KiB\n",
        flat_peak, tree_peak, get_peak);
}

// A tree far deeper than any key may reach (1,000 folders of 200-byte
// names, one inside the next): the walk stops at the first folder below
// which no key fits, says so once, and keeps what lies above it, in the
// memory a small folder takes (not a copy of a path per level for every
// level below).
TEST_F(TreeLimits, WalkStopsWhereKeysEnd) {
    const std::string name(200, 'd');
    ::mkdir(cwd("deep").c_str(), 0755);
    write_file(cwd("deep/top"), "top");
    int at = ::open(cwd("deep").c_str(), O_RDONLY | O_DIRECTORY);
    std::string sixth, refused = "deep";
    for (int level = 1; level <= 1000; ++level) {
        ASSERT_EQ(0, ::mkdirat(at, name.c_str(), 0755));
        int inner = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(inner, 0);
        ::close(at);
        at = inner;
        if (level <= 21) refused += "/" + name;  // 21 names and a '/' pass 4,095 bytes
        if (level == 6) sixth = refused.substr(5) + "/f";
        if (level == 6 || level == 1000) {
            int file = ::openat(at, "f", O_WRONLY | O_CREAT, 0644);
            ASSERT_EQ(1, ::write(file, "f", 1));
            ::close(file);
        }
    }
    ::close(at);
    ::mkdir(cwd("small").c_str(), 0755);
    write_file(cwd("small/top"), "top");
    long small_peak = 0, deep_peak = 0;
    ASSERT_EQ(0, run_measured(work.path(), "small", "--recursive --add-all small", small_peak));
    std::string errors;
    EXPECT_EQ(1,
              run_measured(work.path(), "deep", "--recursive --add-all deep", deep_peak, &errors));
    EXPECT_EQ("failed to open directory for reading: " + refused + ": File name too long\n",
              errors);
    EXPECT_EQ((Entries{{stored("top"), "top"}, {stored(sixth), "f"}}), entries("deep", "pw"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(deep_peak, small_peak + (16 << 10))
        << "peak of the deep tree " << deep_peak << " KiB, of a small folder " << small_peak;
#endif
    // Deeper than a path may be named: only a walk by descriptor removes it.
    run_shell("rm -rf '" + cwd("deep") + "'");
}

}  // namespace
}  // namespace kuvo::test
