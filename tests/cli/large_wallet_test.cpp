// Every command that changes a wallet, under a limit on the program's
// memory (RLIMIT_DATA, which its threads' stacks count against too) below
// the wallet's size: each one works, and the wallet holds what they did.
// A command that loaded the wallet into memory would run out at its first
// save.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_fixture.hpp"

namespace kuvo::test {
namespace {

constexpr unsigned long long kLimit = 128ull << 20;
constexpr unsigned long long kBigFile = 60ull << 20;  // three of them: 180 MiB

class LargeWallet : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        write_file(cwd("pw"), "pw\n", 0600);
        write_file(cwd("pw2"), "pw2\n", 0600);
    }

    // One command line on the wallet file `wallet` with the password in
    // `password_file`, under the limit, its messages on standard error
    // dropped; the line prints its exit status.
    std::string limited(const std::string &arguments, const std::string &wallet = "w.kvw",
                        const std::string &password_file = "pw") const {
        return "prlimit --data=" + std::to_string(kLimit) + " " + program_command() +
               " --wallet-file '" + cwd(wallet) + "' --password-file '" + cwd(password_file) +
               "' " + arguments + " 2>/dev/null; echo $?\n";
    }

    std::string script(const std::string &body) {
        write_file(cwd(".script"), "cd '" + work.path() + "' || exit 99\n" + body);
        return run_shell("bash '" + cwd(".script") + "'", true);
    }
};

struct Step {
    const char *what;
    std::string command;  // as `limited` runs it, or a shell line of its own
};

TEST_F(LargeWallet, EveryChangeInLessMemoryThanTheWallet) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator maps regions of 256 MiB that the data
    // limit counts: under it the program cannot even start its work.
    GTEST_SKIP() << "no data limit below 256 MiB under AddressSanitizer";
#endif
    const std::string size = std::to_string(kBigFile);
    ASSERT_EQ("", run_shell("cd '" + work.path() +
                                "' && mkdir big docs docs/sub && for f in a b c; do head -c " +
                                size + " /dev/urandom > big/$f || exit 1; done",
                            true));
    write_file(cwd("docs/x.txt"), "x");
    write_file(cwd("docs/sub/y.txt"), "y");
    write_file(cwd("small.txt"), "small");
    write_file(cwd("piped"), std::string(3u << 20, 'p'));
    const Step steps[] = {
        // The wallet is made by the first save, from files larger than the limit.
        {"--create --add-all", limited("--create --add-all big")},
        {"--add", limited("--add small.txt")},
        {"--stdin --add from a pipe", "cat piped | " + limited("--stdin --add piped")},
        {"--replace --add", "echo changed > small.txt && " + limited("--replace --add small.txt")},
        {"--replace --stdin --add", "echo other | " + limited("--replace --stdin --add piped")},
        {"--rename", limited("--rename small.txt renamed.txt")},
        {"--delete", limited("--delete piped")},
        {"--add-all", limited("--add-all docs")},
        {"--recursive --add-all", limited("--recursive --add-all docs")},
        {"--recursive --replace --add-all", limited("--recursive --replace --add-all docs")},
        {"--create --add, a new wallet", limited("--create --add big/a", "other.kvw")},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ("0\n", script(step.command));
    }
    // A folder's files come in the order its directory lists them: sorted.
    const std::string big_sizes = size + "\ta\n" + size + "\tb\n" + size + "\tc\n";
    EXPECT_EQ(big_sizes + "8\trenamed.txt\n1\tsub/y.txt\n1\tx.txt\n",
              script("prlimit --data=" + std::to_string(kLimit) + " " + program_command() +
                     " --wallet-file '" + cwd("w.kvw") + "' --password-file '" + cwd("pw") +
                     "' --list --long | LC_ALL=C sort -t \"$(printf '\\t')\" -k2"));
    // The rest of the wallet goes; the key changes, and the wallet is whole.
    EXPECT_EQ("0\n0\n0\n", script(limited("--mirror --recursive --add-all big") +
                                  limited("--change-password --new-password-file pw2") +
                                  limited("--check", "w.kvw", "pw2")));
    EXPECT_EQ(big_sizes,
              script(program_command() + " --wallet-file '" + cwd("w.kvw") + "' --password-file '" +
                     cwd("pw2") + "' --list --long | LC_ALL=C sort -t \"$(printf '\\t')\" -k2"));
    EXPECT_EQ("0\n", script(limited("--get b", "w.kvw", "pw2") + "cmp big/b b"));
}

}  // namespace
}  // namespace kuvo::test
