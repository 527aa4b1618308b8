// A tree of 100,000 files in 10,000 folders goes in and comes back whole,
// and adding it takes no more memory than adding the same files from one
// folder: the wallet and what is read ahead of it.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cli_fixture.hpp"

namespace kuvo::test {
namespace {

class TreeLimits : public ScriptedCli {
protected:
    // Runs the program in `directory` on the wallet `wallet`; its exit
    // status, and its peak resident memory in KiB.
    int run_measured(const std::string &directory, const std::string &wallet,
                     const std::string &arguments, long &peak_kib) {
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
        EXPECT_EQ("", read_file(cwd(".errors"))) << arguments;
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

}  // namespace
}  // namespace kuvo::test
