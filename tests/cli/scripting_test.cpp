// The program in scripts: name and password given before the command word,
// no terminal anywhere, and the output exactly what the command prints.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.hpp"

namespace kuvo::test {
namespace {

// The bare form, with no name and no reason: expected when the source yields no line at all, as
// with an empty password file or an empty descriptor 3, and when the descriptor number given is
// not open.
const std::string kPasswordFailure = "failed to read password\n";
// A password file that cannot be read is named, with the reason.
const std::string kNoPasswordFile = "failed to read password: missing: No such file or directory\n";
// Expected whenever a password was read but does not open the wallet, so a row that gets this text
// also shows that reading the password itself succeeded.
const std::string kOpenFailure = "wrong password,failed to open wallet\n";

class Scripting : public Cli {
protected:
    // The second value starts with a NUL, so its length 3 is given; built from the literal alone
    // the string would stop at once and be empty. Tests compare this list and the listing
    // "a.txt\nb.bin\n" without sorting, so the order of the two entries matters.
    const Entries kept{{stored("a.txt"), "alpha"}, {stored("b.bin"), std::string("\0\1\2", 3)}};

    void SetUp() override {
        Cli::SetUp();
        write_file(cwd("pw"), "s3cret\n", 0600);
    }
    // Expects a run that printed nothing on standard error.
    void expect_batch(const Batch &batch, const std::string &output, int status) {
        EXPECT_EQ(output, batch.output);
        EXPECT_EQ("", batch.errors);
        EXPECT_EQ(status, batch.status);
    }
    // Expects a failure that said why on standard error alone.
    void expect_refusal(const Batch &batch, const std::string &message) {
        EXPECT_EQ("", batch.output);
        EXPECT_EQ(message, batch.errors);
        EXPECT_EQ(1, batch.status);
    }
    // A run with `output` expected: on standard output when it succeeds, a
    // message on standard error when it fails.
    void expect_outcome(const Batch &batch, const std::string &output, int status) {
        if (status == 0) {
            expect_batch(batch, output, 0);
        } else {
            expect_refusal(batch, output);
        }
    }
};

TEST_F(Scripting, CreateThenList) {
    write_file(cwd("a.txt"), "alpha");
    expect_batch(run_batch(
                     {"--wallet", "w", "--password-file", "pw", "--create", "--add", "a.txt"}),
                 "", 0);
    // Run without --create, so it passes only if the run before saved the wallet and its entry to
    // disk.
    expect_batch(run_batch({"--wallet", "w", "--password-file", "pw", "--list"}), "a.txt\n", 0);
    // An existing wallet is simply opened under --create.
    expect_batch(run_batch({"--create", "--wallet", "w", "--password-file", "pw", "--list"}),
                 "a.txt\n", 0);
    // Opened through the library with "s3cret" and no newline, which shows that the newline in the
    // password file did not become part of the password.
    EXPECT_EQ((Entries{{stored("a.txt"), "alpha"}}), entries("w", "s3cret"));
    EXPECT_EQ(0600u, file_mode(wallet_path("w")));
}

// The first line of the file, exactly as if it had been typed.
TEST_F(Scripting, PasswordFileLines) {
    make_wallet("w", "s3cret", kept);
    // Pairs with the row that writes 600 characters: only the first 512 count, and those are this
    // wallet's password. A limit of 511 or 513 would make that row fail to open.
    make_wallet("long", std::string(512, 'p'), kept);
    // `output` is what standard output holds when status is 0 and what standard error holds
    // otherwise. An empty first line is a password, which then fails to open the wallet, while an
    // empty file has no line and fails earlier, at reading. The space in "s3cret \n" is kept, so
    // that password is wrong.
    struct Case {
        const char *what;
        std::string wallet;
        std::string file;
        std::string output;
        int status;
    } cases[] = {
        {"with its newline", "w", "s3cret\n", "a.txt\nb.bin\n", 0},
        {"without a final newline", "w", "s3cret", "a.txt\nb.bin\n", 0},
        {"with a second line", "w", "s3cret\nsomething else\n", "a.txt\nb.bin\n", 0},
        {"an empty line is the empty password", "w", "\ns3cret\n", kOpenFailure, 1},
        {"empty file", "w", "", kPasswordFailure, 1},
        {"cut at 512 characters", "long", std::string(600, 'p') + "\n", "a.txt\nb.bin\n", 0},
        {"wrong password", "w", "s3cret \n", kOpenFailure, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(cwd("file"), c.file, 0600);
        // Taken anew for each row, since the rows use two wallets. Listing must leave the file
        // byte for byte as it was, whether the password opens it or not.
        std::string before = read_file(wallet_path(c.wallet));
        expect_outcome(run_batch({"--wallet", c.wallet, "--password-file", "file", "--list"}),
                       c.output, c.status);
        EXPECT_EQ(before, read_file(wallet_path(c.wallet)));
    }
}

TEST_F(Scripting, PasswordFromADescriptor) {
    make_wallet("w", "s3cret", kept);
    expect_batch(run_batch({"--wallet", "w", "--password-fd", "3", "--list"}, "", "s3cret\nrest\n"),
                 "a.txt\nb.bin\n", 0);
    expect_batch(run_batch({"--wallet", "w", "--password-fd", "0", "--list"}, "s3cret\n"),
                 "a.txt\nb.bin\n", 0);
    // The name from standard input, the password from the pipe.
    expect_batch(run_batch({"--password-fd", "3", "--list"}, "w\n", "s3cret"),
                 "enter wallet name: a.txt\nb.bin\n", 0);
    expect_refusal(run_batch({"--wallet", "w", "--password-fd", "3", "--list"}, "", ""),
                   kPasswordFailure);
    // A descriptor left closed is named, with the reason.
    expect_refusal(run_batch({"--wallet", "w", "--password-fd", "9", "--list"}),
                   "failed to read password: descriptor 9: Bad file descriptor\n");
}

TEST_F(Scripting, Refusals) {
    make_wallet("w", "s3cret", kept);
    ::mkdir(cwd("folder").c_str(), 0755);
    // The row with the hostile name supplies nothing on descriptor 3 and still expects the message
    // about the wallet, so a missing wallet is reported before any password is read. In that
    // message the escape byte 0x1b shows as "?" and the printable "[2Jb" stays, so a name cannot
    // send control sequences to the terminal.
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
        std::string output;
    } cases[] = {
        {"missing wallet without --create",
         {"--wallet", "nope", "--password-file", "pw", "--list"},
         "wallet \"nope\" does not exist\n"},
        {"missing wallet, hostile name",
         {"--wallet", "a\x1b[2Jb", "--password-fd", "3", "--list"},
         "wallet \"a?[2Jb\" does not exist\n"},
        {"no such password file",
         {"--wallet", "w", "--password-file", "missing", "--list"},
         kNoPasswordFile},
        {"a directory as password file",
         {"--wallet", "w", "--password-file", "folder", "--list"},
         "failed to read password: folder: Is a directory\n"},
        {"a creation with no password",
         {"--wallet", "new", "--password-file", "missing", "--create", "--list"},
         kNoPasswordFile},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_refusal(run_batch(c.arguments), c.output);
    }
    // A result other than 0 means there is no such wallet. "new" matters most: --create was given,
    // but the password could not be read, so nothing may be left behind.
    EXPECT_NE(0, wallet_exists("nope", kCliApp));
    EXPECT_NE(0, wallet_exists("new", kCliApp));
}

// Malformed option lines print the help text and say what was wrong, on
// standard error, and exit with 1.
TEST_F(Scripting, MalformedOptionLines) {
    const struct {
        std::vector<std::string> line;
        std::string reason;
    } cases[] = {
        {{"--wallet"}, "--wallet needs a value: <wallet name>"},
        {{"--wallet", "w"}, "no command given"},
        {{"--create"}, "no command given"},
        {{"--wallet", "w", "--password-file", "pw", "--create"}, "no command given"},
        {{"--password-file"}, "--password-file needs a value: <file>"},
        {{"--password-fd", "x", "--list"}, "--password-fd takes a descriptor number, not \"x\""},
        {{"--password-fd", "-1", "--list"}, "--password-fd takes a descriptor number, not \"-1\""},
        {{"--password-fd", "3x", "--list"}, "--password-fd takes a descriptor number, not \"3x\""},
        {{"--password-fd", "", "--list"}, "--password-fd takes a descriptor number, not \"\""},
        {{"--password-fd", "99999999999", "--list"},
         "--password-fd takes a descriptor number, not \"99999999999\""},
        {{"--password-file", "pw", "--password-fd", "3", "--list"},
         "--password-file and --password-fd both give the password"},
        {{"--password-file", "pw", "--password-file", "pw", "--list"},
         "--password-file given twice"},
        {{"--wallet", "w", "--wallet", "v", "--list"}, "--wallet given twice"},
        {{"--new-password-fd", "4", "--new-password-file", "pw", "--change-password"},
         "--new-password-file and --new-password-fd both give the new password"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        expect_refused(run_batch(c.line, "w\ns3cret\n"), c.reason);
    }
    EXPECT_NE(0, wallet_exists("w", kCliApp));
}

// Output that cannot be written is a failure, not a silent success.
// The umask of the program's runs while it lives, then the test's own.
class Umask {
public:
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    ~Umask() { ::umask(before_); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    mode_t before_;
};

// Retrieved files get mode 0644 and the folders made for them 0755, less
// the umask (under a umask of 0 a file made 0666 would show it); a
// decrypted file is its owner's alone, 0600 less the umask.
TEST_F(Scripting, RetrievedModesAreLessTheUmask) {
    make_wallet("w", "s3cret", {{stored("a.txt"), "a"}, {stored("d/e/b.txt"), "b"}});
    write_file(cwd("plain"), "p");
    ASSERT_EQ(0, run_batch({"--password-file", "pw", "--encrypt", "plain", "sealed"}).status);
    const std::vector<std::string> wallet = {"--wallet", "w", "--password-file", "pw"};
    auto with_wallet = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), wallet.begin(), wallet.end());
        return arguments;
    };
    for (mode_t mask : {00, 022, 027, 077}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        Umask umask(mask);
        EXPECT_EQ(0, run_batch(with_wallet({"--get", "a.txt"})).status);
        EXPECT_EQ(0644u & ~mask, file_mode(cwd("a.txt")));
        ::unlink(cwd("a.txt").c_str());
        // The path entry is no plain file name here: status 1.
        EXPECT_EQ(1, run_batch(with_wallet({"--get-all"})).status);
        EXPECT_EQ(0644u & ~mask, file_mode(cwd("a.txt")));
        ::unlink(cwd("a.txt").c_str());
        EXPECT_EQ(0, run_batch(with_wallet({"--recursive", "--get-all"})).status);
        EXPECT_EQ(0644u & ~mask, file_mode(cwd("a.txt")));
        EXPECT_EQ(0644u & ~mask, file_mode(cwd("d/e/b.txt")));
        EXPECT_EQ(0755u & ~mask, file_mode(cwd("d")));
        EXPECT_EQ(0755u & ~mask, file_mode(cwd("d/e")));
        ::unlink(cwd("a.txt").c_str());
        remove_tree(cwd("d"));
        EXPECT_EQ(0, run_batch({"--password-file", "pw", "--decrypt", "sealed", "opened"}).status);
        EXPECT_EQ(0600u & ~mask, file_mode(cwd("opened")));
        ::unlink(cwd("opened").c_str());
    }
}

// Output that cannot be written is a failure, not a silent success.
TEST_F(Scripting, FailedOutputIsReported) {
    make_wallet("w", "s3cret", kept);
    const std::string command = shell_command();
    for (const char *arguments : {" --wallets", " --wallet w --password-file pw --list"}) {
        SCOPED_TRACE(arguments);
        // Every write to /dev/full fails for lack of space. Buffered output may meet that error
        // only when it is flushed, so the program has to check as late as that. The shell prints
        // the program's status, hence "1\n" as text.
        EXPECT_EQ("1\n", run_shell(command + arguments + " >/dev/full; echo $?"));
        // The control: the same command with a sink that accepts everything must give 0, so the 1
        // above comes from the failed write.
        EXPECT_EQ("0\n", run_shell(command + arguments + " >/dev/null; echo $?"));
    }
}

// A wallet made in a script opens at the terminal with the same typed
// password, and the reverse.
TEST_F(Scripting, BatchAndTerminalAgree) {
    write_file(cwd("a.txt"), "alpha");
    // "typed" names both this password file and the wallet made at the terminal further down;
    // "made" is the wallet that goes the other way, from script to terminal.
    write_file(cwd("typed"), "typed password\n", 0600);
    expect_batch(run_batch({"--wallet", "made", "--password-file", "typed", "--create", "--add",
                            "a.txt"}),
                 "", 0);
    expect_dialogue(run({"--list"},
                        opening("made", "typed password") + std::vector<Turn>{Out("a.txt\n")}),
                    0);
    expect_dialogue(run({"--add", "a.txt"}, creating("typed", "typed password")), 0);
    expect_batch(run_batch({"--wallet", "typed", "--password-file", "typed", "--list"}), "a.txt\n",
                 0);
    // --create at the terminal: the password once, no question.
    expect_dialogue(run({"--create", "--wallet", "quick", "--list"},
                        {Out("enter wallet password: "), Secret("q"), Out("\n")}),
                    0);
    // Listing a wallet just created prints nothing, so this check is what shows that "quick"
    // exists, opens with "q" and is empty.
    EXPECT_EQ(Entries{}, entries("quick", "q"));
}

class PasswordChange : public Scripting {
protected:
    void SetUp() override {
        Scripting::SetUp();
        // This wallet opens with "old", not with the "s3cret" that the base fixture wrote to "pw".
        // The files "old" and "new" each hold the password they are named after.
        make_wallet("w", "old", kept);
        write_file(cwd("old"), "old\n", 0600);
        write_file(cwd("new"), "new\n", 0600);
        // Kept from before any change, so that expect_changed can compare the first 16 bytes of
        // the file with it.
        salt = read_file(wallet_path("w")).substr(0, 16);
    }
    // Old password refused, new one accepted, every entry and the salt kept.
    void expect_changed() {
        // Needs the wallet to have moved from "old" to "new"; after a change back to "old" this
        // check would fail.
        EXPECT_FALSE(try_entries("w", "old").has_value());
        EXPECT_EQ(kept, entries("w", "new"));
        EXPECT_EQ(salt, read_file(wallet_path("w")).substr(0, 16));
    }
    std::string salt;
};

TEST_F(PasswordChange, AtTheTerminal) {
    expect_dialogue(run({"--change-password"},
                        opening("w", "old") +
                            std::vector<Turn>{Out("enter new wallet password: "), Secret("new"),
                                              Out("\nre enter new wallet password: "),
                                              Secret("new"), Out("\n")}),
                    0);
    expect_changed();
}

TEST_F(PasswordChange, MismatchChangesNothing) {
    // The whole file is compared, not just its entries, so even a save under the same password
    // would be noticed.
    std::string before = read_file(wallet_path("w"));
    expect_dialogue(run({"--change-password"},
                        opening("w", "old") +
                            std::vector<Turn>{Out("enter new wallet password: "), Secret("new"),
                                              Out("\nre enter new wallet password: "),
                                              Secret("other"), Out("\npasswords did not match\n")}),
                    1);
    EXPECT_EQ(before, read_file(wallet_path("w")));
}

TEST_F(PasswordChange, FromAFileAndADescriptor) {
    expect_batch(run_batch({"--wallet", "w", "--password-file", "old", "--new-password-file", "new",
                            "--change-password"}),
                 "", 0);
    expect_changed();
    // Changes the password back, from "new" to "old", through descriptor 3. The refusal tested
    // last relies on this, as it gives "old" as the current password.
    expect_batch(run_batch({"--wallet", "w", "--password-file", "new", "--new-password-fd", "3",
                            "--change-password"},
                           "", "old\n"),
                 "", 0);
    // Checked directly, because expect_changed demands that "old" be refused.
    EXPECT_EQ(kept, entries("w", "old"));
    std::string before = read_file(wallet_path("w"));
    // The current password is right here; only the new one cannot be read. The run must then fail
    // without touching the wallet.
    expect_refusal(run_batch({"--wallet", "w", "--password-file", "old", "--new-password-file",
                              "missing", "--change-password"}),
                   kNoPasswordFile);
    EXPECT_EQ(before, read_file(wallet_path("w")));
}

// A byte 0xFF ends a password line as the end of input does, so a new
// password holding one would be cut there without a word: creation and
// --change-password refuse it from every source and create or change
// nothing. A wallet made with such a password earlier keeps opening with it.
TEST_F(PasswordChange, NewPasswordsHoldingAByte0xFFAreRefused) {
    const std::string kRefused = "password holds a byte 0xFF, which would end it there\n";
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, "def"
    // would be read as part of the escape.
    const std::string cut =
        "abc\xff"
        "def\n";
    write_file(cwd("ff"), cut, 0600);
    // Here the 0xFF has nothing after it, not even a newline. Cutting there would lose no other
    // character, yet the password is refused all the same.
    write_file(cwd("ff-last"), "abc\xff", 0600);
    const std::string before = read_file(wallet_path("w"));
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
        std::optional<std::string> descriptor_3;
    } cases[] = {
        {"creation from a file",
         {"--wallet", "fresh", "--password-file", "ff", "--create", "--list"},
         std::nullopt},
        {"creation from a file, 0xFF last",
         {"--wallet", "fresh", "--password-file", "ff-last", "--create", "--list"},
         std::nullopt},
        {"creation from a descriptor",
         {"--wallet", "fresh", "--password-fd", "3", "--create", "--list"},
         cut},
        {"change from a file",
         {"--wallet", "w", "--password-file", "old", "--new-password-file", "ff",
          "--change-password"},
         std::nullopt},
        {"change from a descriptor",
         {"--wallet", "w", "--password-file", "old", "--new-password-fd", "3", "--change-password"},
         cut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_refusal(run_batch(c.arguments, "", c.descriptor_3), kRefused);
        // Checked after each row, so a wallet left by one row cannot turn the next creation into a
        // plain opening, which would accept the cut password.
        EXPECT_FALSE(file_exists(wallet_path("fresh")));
        EXPECT_EQ(before, read_file(wallet_path("w")));
    }
    // At the terminal the refusal comes at once, before the second question.
    expect_dialogue(run({"--list"},
                        {Out("enter wallet name: "), Type("fresh"),
                         Out("wallet \"fresh\" does not exist,do you want to create it?(y/n): "),
                         Type("y"), Out("enter wallet password: "),
                         Secret("abc\xff"
                                "def"),
                         Out("\n" + kRefused)}),
                    1);
    EXPECT_FALSE(file_exists(wallet_path("fresh")));
    // The old password is accepted first. The refusal then follows the first entry of the new one,
    // and the prompt to enter it again never appears.
    expect_dialogue(run({"--change-password"},
                        opening("w", "old") + std::vector<Turn>{Out("enter new wallet password: "),
                                                                Secret("abc\xff"
                                                                       "def"),
                                                                Out("\n" + kRefused)}),
                    1);
    EXPECT_EQ(before, read_file(wallet_path("w")));

    // Opening keeps the rule: the password is what comes before the 0xFF.
    make_wallet("made-earlier", "abc", kept);
    // The same file "ff" that creation refused is accepted here: its line "abc", 0xFF, "def" is
    // cut to "abc", the password this wallet was made with.
    expect_batch(run_batch({"--wallet", "made-earlier", "--password-file", "ff", "--list"}),
                 "a.txt\nb.bin\n", 0);
}

}  // namespace
}  // namespace kuvo::test
