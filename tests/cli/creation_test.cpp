// A wallet created for a command: only once the command can run, and then
// in one piece, with the command's changes.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

class Creation : public ScriptedCli {
protected:
    // Nothing of the wallet, nor the folders it would live in.
    void expect_nothing_created() {
        EXPECT_FALSE(file_exists(wallet_path("w")));
        EXPECT_FALSE(file_exists(test_home() + "/.config")) << "folders made for no wallet";
    }
};

// What a command needs (the file or folder to add, the new password) is
// opened before a wallet is created; when it cannot be, nothing is created.
// A check changes nothing, so it never creates the wallet it was to check.
TEST_F(Creation, NothingForACommandThatCannotRun) {
    const std::string missing = "/nonexistent: No such file or directory\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"--create", "--add", "/nonexistent"}, "failed to open file for reading: " + missing},
        {{"--create", "--replace", "--add", "/nonexistent"},
         "failed to open file for reading: " + missing},
        {{"--create", "--add-all", "/nonexistent"},
         "failed to open directory for reading: " + missing},
        {{"--create", "--recursive", "--add-all", "/nonexistent"},
         "failed to open directory for reading: " + missing},
        {{"--create", "--new-password-file", "/nonexistent", "--change-password"},
         "failed to read password: " + missing},
        {{"--create", "--check"}, "wallet \"w\" does not exist\n"},
        {{"--check"}, "wallet \"w\" does not exist\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        Batch run = batch(c.arguments);
        EXPECT_EQ(c.message, run.errors);
        EXPECT_EQ("", run.output);
        EXPECT_EQ(1, run.status);
        expect_nothing_created();
    }
}

// At the terminal too: a check of a missing wallet does not offer to create
// it, and a file that cannot be added is refused before any question.
TEST_F(Creation, NothingAskedForACommandThatCannotRun) {
    expect_dialogue(run({"--check"}, {Out("enter wallet name: "), Type("w"),
                                      Out("wallet \"w\" does not exist\n")}),
                    1);
    expect_dialogue(run({"--add", "missing"},
                        {Out("failed to open file for reading: missing: No such file or "
                             "directory\n")}),
                    1);
    expect_nothing_created();
}

// A command that can run creates the wallet with its changes: the new
// password of --change-password and the key derivation asked for included.
TEST_F(Creation, WithTheCommandsChanges) {
    write_file(cwd("a.txt"), "alpha");
    write_file(cwd("new-pw"), "new\n", 0600);
    ::mkdir(cwd("in").c_str(), 0755);
    write_file(cwd("in/b.txt"), "beta");
    struct Case {
        std::vector<std::string> arguments;
        Entries after;
        std::string password = "pw";
        bool hardened = false;
    } cases[] = {
        {{"--create", "--add", "a.txt"}, {{stored("a.txt"), "alpha"}}},
        {{"--create", "--add-all", "in"}, {{stored("b.txt"), "beta"}}},
        {{"--create", "--stdin", "--add", "token"}, {{stored("token"), "s3cret"}}},
        {{"--create", "--new-password-file", "new-pw", "--change-password"}, {}, "new"},
        {{"--create", "--key-derivation", "argon2id", "--add", "a.txt"},
         {{stored("a.txt"), "alpha"}},
         "pw",
         true},
        {{"--create", "--get-all"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        wallet_remove("w", kCliApp);
        Batch run = batch(c.arguments, "s3cret");
        EXPECT_EQ("", run.errors);
        EXPECT_EQ(0, run.status);
        EXPECT_EQ(c.after, entries("w", c.password));
        wallet_key_derivation derivation{};
        wallet_handle *handle = nullptr;
        ASSERT_EQ(WALLET_OK,
                  wallet_open(&handle, c.password.data(), c.password.size(), "w", kCliApp));
        ASSERT_EQ(WALLET_OK, wallet_key_derivation_of(handle, &derivation));
        wallet_close(&handle);
        EXPECT_EQ(c.hardened ? WALLET_KEY_DERIVATION_ARGON2ID : WALLET_KEY_DERIVATION_PBKDF2,
                  derivation.algorithm);
    }
}

// The wallet appears once, whole: while the command writes the new wallet
// there is nothing at its name (no empty wallet published first), and
// another program finds no wallet there.
TEST_F(Creation, AppearsOnceWhole) {
    write_file(cwd("a.txt"), std::string(5000, 'a'));
    const std::string marker = work / ".stopped";
    std::future<Batch> creating = std::async(std::launch::async, [&] {
        return run_batch({"--wallet", "w", "--password-file", "pw", "--create", "--add", "a.txt"},
                         "", std::nullopt,
                         fault_variables("write", "STOP", 1, false, marker, 5000));
    });
    const pid_t paused = wait_for_marker(marker);
    ASSERT_GT(paused, 0);
    EXPECT_FALSE(file_exists(wallet_path("w"))) << "published before the command's changes";
    EXPECT_EQ("wallet \"w\" does not exist\n", batch({"--list"}).errors);
    ::kill(paused, SIGCONT);
    Batch run = creating.get();
    EXPECT_EQ("", run.errors);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ((Entries{{stored("a.txt"), std::string(5000, 'a')}}), entries("w", "pw"));
    EXPECT_EQ("w.kvw\n", run_shell("ls -A '" + wallet_directory_of(kCliApp) + "'"));
}

}  // namespace
}  // namespace kuvo::test
