// --wallet-file PATH: a wallet anywhere, named by its path, for every
// command that opens or creates one; nothing is made in the home.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "test_home.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

class WalletFile : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        write_file(cwd("pw"), "s3cret\n", 0600);
        write_file(cwd("new-pw"), "other\n", 0600);
        write_file(cwd("a.txt"), "alpha");
        write_file(cwd("b.txt"), "beta");
        ASSERT_EQ(0, ::mkdir(cwd("stick").c_str(), 0755));
    }
    // Runs with the wallet at `file` and the password from ./pw.
    Batch at(const std::string &file, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--wallet-file", file, "--password-file", "pw"});
        return run_batch(arguments);
    }
    // The entries of the wallet file, read by the engine by its path.
    Entries entries_at(const std::string &file, const std::string &password = "s3cret") {
        Entries found;
        wallet_handle *handle = nullptr;
        EXPECT_EQ(WALLET_OK, wallet_open_ex(&handle, password.data(), password.size(), nullptr,
                                            nullptr, With().path(file.c_str())));
        wallet_iterator it{};
        while (handle != nullptr && wallet_next_entry(handle, &it))
            found.emplace_back(std::string(it.key, it.key_size),
                               std::string(it.value, it.value_size));
        if (handle != nullptr) wallet_close(&handle);
        return found;
    }
    void expect_ok(const Batch &batch, const std::string &output = "") {
        EXPECT_EQ(output, batch.output);
        EXPECT_EQ("", batch.errors);
        EXPECT_EQ(0, batch.status);
    }
    void expect_refused(const Batch &batch, const std::string &errors) {
        EXPECT_EQ("", batch.output);
        EXPECT_EQ(errors, batch.errors);
        EXPECT_EQ(1, batch.status);
    }
};

// Every command that opens or creates a wallet, one after another, on a
// file in a folder of the working directory, by a relative path.
TEST_F(WalletFile, RoundTrip) {
    const std::string file = "stick/w.kvw";
    expect_refused(at(file, {"--list"}), "wallet \"stick/w.kvw\" does not exist\n");
    expect_ok(at(file, {"--create", "--add", "a.txt"}));
    EXPECT_EQ(0600u, file_mode(cwd(file)));
    expect_ok(at(file, {"--add", "b.txt"}));
    expect_ok(at(file, {"--list"}), "a.txt\nb.txt\n");
    expect_ok(at(file, {"--long", "--list"}), "5\ta.txt\n4\tb.txt\n");
    expect_ok(at(file, {"--check"}));
    expect_ok(at(file, {"--stdout", "--get", "a.txt"}), "alpha");
    write_file(cwd("a.txt"), "alpha, again");
    expect_ok(at(file, {"--replace", "--add", "a.txt"}));
    expect_ok(at(file, {"--rename", "b.txt", "c.txt"}));
    expect_ok(at(file, {"--delete", "a.txt"}));
    EXPECT_EQ((Entries{{stored("c.txt"), "beta"}}), entries_at(cwd(file)));
    expect_ok(at(file, {"--get-all"}));
    EXPECT_EQ("beta", read_file(cwd("c.txt")));
    expect_ok(run_batch({"--wallet-file", cwd(file), "--password-file", "pw", "--new-password-file",
                         "new-pw", "--change-password"}));
    EXPECT_EQ((Entries{{stored("c.txt"), "beta"}}), entries_at(cwd(file), "other"));
    EXPECT_FALSE(file_exists(wallets_root())) << "nothing is made in the home";
    EXPECT_EQ("w.kvw\n", run_shell("ls -A '" + cwd("stick") + "'")) << "no temporary is left";
}

// A folder that does not exist is not made: the creation fails, saying
// why, and nothing appears anywhere.
TEST_F(WalletFile, FolderMustExist) {
    expect_refused(at("missing/w.kvw", {"--create", "--add", "a.txt"}),
                   "failed to create wallet: No such file or directory\n");
    EXPECT_FALSE(file_exists(cwd("missing")));
    EXPECT_FALSE(file_exists(wallets_root()));
}

// --wallet and --wallet-file both name the wallet: a usage error that
// touches nothing; an empty path names none.
TEST_F(WalletFile, NamedTwiceOrEmpty) {
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"--wallet", "w", "--wallet-file", "stick/w.kvw", "--create",
                                   "--password-file", "pw", "--list"},
          std::vector<std::string>{"--wallet-file", "stick/w.kvw", "--wallet", "w", "--create",
                                   "--password-file", "pw", "--list"},
          std::vector<std::string>{"--wallet-file", "", "--create", "--password-file", "pw",
                                   "--list"}}) {
        Batch batch = run_batch(arguments);
        Cli::expect_refused(batch);
        EXPECT_NE(std::string::npos, batch.errors.rfind("kuvo_wallet-cli: --wallet"))
            << batch.errors;
        EXPECT_FALSE(file_exists(cwd("stick/w.kvw")));
        EXPECT_FALSE(file_exists(wallets_root()));
    }
}

// A path that is a symbolic link stays one: the file it leads to, in
// another folder, is the wallet, and a save replaces that file beside it.
TEST_F(WalletFile, ThroughASymbolicLink) {
    const std::string target = cwd("stick/real.kvw"), link = cwd("link.kvw");
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    expect_refused(at("link.kvw", {"--list"}), "wallet \"link.kvw\" does not exist\n");
    ASSERT_EQ(WALLET_OK,
              wallet_create_ex("s3cret", 6, nullptr, nullptr, With().path(target.c_str())));
    expect_ok(at("link.kvw", {"--add", "a.txt"}));
    expect_ok(at("link.kvw", {"--add", "b.txt"}));
    struct stat info;
    ASSERT_EQ(0, ::lstat(link.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ((Entries{{stored("a.txt"), "alpha"}, {stored("b.txt"), "beta"}}), entries_at(target));
    expect_ok(at(target, {"--list"}), "a.txt\nb.txt\n");
    EXPECT_EQ("real.kvw\n", run_shell("ls -A '" + cwd("stick") + "'"));
}

}  // namespace
}  // namespace kuvo::test
