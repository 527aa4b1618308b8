// Command lines checked before anything happens, options anywhere, and "--".
#include <gtest/gtest.h>
#include <kuvo/wallet.h>

#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

using Line = std::vector<std::string>;

// Runs of the wallet "w" (password "pw", in ./pw); a wallet and a working
// directory that no refused command line may touch.
class Usage : public ScriptedCli {
protected:
    void SetUp() override {
        ScriptedCli::SetUp();
        write_file(cwd("m1.txt"), "one");
        write_file(cwd("m2.txt"), "two");
    }
    // Everything a run could have made or changed: the wallets' directory
    // tree and the working directory, names and bytes.
    std::string state() {
        return run_shell("cd '" + test_home() +
                             "' && find .config -print0 2>/dev/null | sort -z | "
                             "xargs -0r sha256sum 2>/dev/null; find .config | sort; cd '" +
                             work.path() + "' && ls -a && cat m1.txt m2.txt",
                         true);
    }
    // A run under the fault library set to kill the program at its first
    // open, read, write, lock or rename: a command line refused before
    // anything happens never gets that far.
    Batch run_untouched(const Line &line) {
        const std::string marker = cwd(".opened");
        Batch b = run_batch(line, "", std::nullopt,
                            fault_variables("open,read,write,flock,rename,tmpfile", "KILL", 1,
                                            false, marker));
        EXPECT_FALSE(file_exists(marker)) << "the program went on to work";
        ::unlink(marker.c_str());
        return b;
    }
};

Line scripted(Line rest) {
    rest.insert(rest.begin(), {"--wallet", "w", "--password-file", "pw"});
    return rest;
}

struct UsageCase {
    Line line;
    std::string reason;
};

const UsageCase kUsageErrors[] = {
    {scripted({"--create", "--frob", "--list"}), "unknown option --frob"},
    {scripted({"--create", "--list", "--frob"}), "unknown option --frob"},
    {scripted({"--create", "--frobnicate", "x"}), "unknown option --frobnicate"},
    {scripted({"--create", "frobnicate", "x"}), "unknown command frobnicate"},
    {scripted({"--create"}), "no command given"},
    {scripted({"--create", "--add", "m1.txt", "m2.txt"}), "--add takes one file (2 given)"},
    {scripted({"--create", "--add"}), "--add takes one file (0 given)"},
    {scripted({"--create", "--add-all"}), "--add-all takes one folder (0 given)"},
    {scripted({"--create", "--get", "a", "b"}), "--get takes one name (2 given)"},
    {scripted({"--create", "--delete"}), "--delete takes one name (0 given)"},
    {scripted({"--create", "--list", "--add", "m1.txt"}),
     "one command at a time (--list and --add given)"},
    {scripted({"--create", "--list", "--help"}), "one command at a time (--list and --help given)"},
    {scripted({"--create", "--stdout", "--list"}), "--stdout does not go with --list"},
    {scripted({"--create", "--get", "a", "--stdin"}), "--stdin does not go with --get"},
    {scripted({"--create", "--replace", "--delete", "a"}), "--replace does not go with --delete"},
    {scripted({"--create", "--null", "--get", "a"}), "--null does not go with --get"},
    {scripted({"--create", "--new-password-file", "pw", "--list"}),
     "--new-password-file does not go with --list"},
    {scripted({"--create", "--list", "--create"}), "--create given twice"},
    {scripted({"--create", "--list", "--wallet", "v"}), "--wallet given twice"},
    {scripted({"--create", "--list", "--password-file", "pw"}), "--password-file given twice"},
    {scripted({"--create", "--list", "--password-fd", "3"}),
     "--password-file and --password-fd both give the password"},
    {scripted({"--create", "--list", "--password-fd"}),
     "--password-fd needs a value: <descriptor>"},
    {{"--create", "--list", "--wallet"}, "--wallet needs a value: <wallet name>"},
    {{"--wallet", "w", "--password-fd", "x", "--list"},
     "--password-fd takes a descriptor number, not \"x\""},
    {{"--wallet", "w", "--password-fd", "-1", "--list"},
     "--password-fd takes a descriptor number, not \"-1\""},
    {{"--wallet", "w", "--password-fd", "99999999999", "--list"},
     "--password-fd takes a descriptor number, not \"99999999999\""},
    {{"--wallet", "w", "--password-fd", "0", "--create", "--stdin", "--add", "x"},
     "--stdin and --password-fd 0 cannot both read standard input"},
    {{"--stdout", "--wallets"}, "--stdout does not go with --wallets"},
    {{"--wallet", "w", "--wallets"}, "--wallet does not go with --wallets"},
    {{"--encrypt", "m1.txt"}, "--encrypt takes two files (1 given)"},
    {{"--wallet", "w", "--decrypt", "m1.txt", "m2.txt"}, "--wallet does not go with --decrypt"},
    {{"--create", "--encrypt", "m1.txt", "new"}, "--create does not go with --encrypt"},
    {scripted({"--create", "--rename", "a"}), "--rename takes two names (1 given)"},
    {scripted({"--create", "--long", "--get", "a"}), "--long does not go with --get"},
    {scripted({"--create", "--key-derivation", "scrypt", "--list"}),
     "--key-derivation takes argon2id or pbkdf2, not \"scrypt\""},
    {scripted({"--create", "--list", "--key-derivation"}),
     "--key-derivation needs a value: <argon2id|pbkdf2>"},
    {scripted({"--trust-legacy", "--create", "--list", "--trust-legacy"}),
     "--trust-legacy given twice"},
    {{"--trust-legacy", "--encrypt", "m1.txt", "new"}, "--trust-legacy does not go with --encrypt"},
    {{"--key-derivation", "argon2id", "--decrypt", "m1.txt", "m2.txt"},
     "--key-derivation does not go with --decrypt"},
    {{"--trust-legacy", "--wallets"}, "--trust-legacy does not go with --wallets"},
    {{"--key-derivation", "pbkdf2", "--help"}, "--key-derivation does not go with --help"},
    {{"-h", "x"}, "-h takes no argument (1 given)"},
    {{"--help", "--create"}, "--create does not go with --help"},
    {{"--bogus"}, "unknown option --bogus"},
    {{"bogus"}, "unknown command bogus"},
    // What the user typed is shown by the rule for hostile names: no byte
    // of it drives the terminal.
    {{"--\x1b[31mx"}, "unknown option --?[31mx"},
    {{"\x1b]0;owned\x07"}, "unknown command ?]0;owned?"},
    {scripted({"--create", "--list", "--\xe2\x80\xaex"}), "unknown option --?x"},
    {scripted({"--create", "--key-derivation", "\x1b[2J", "--list"}),
     "--key-derivation takes argon2id or pbkdf2, not \"?[2J\""},
    {{"--wallet", "w", "--password-fd",
      "3\xc2\x9b"
      "1m",
      "--list"},
     "--password-fd takes a descriptor number, not \"3?1m\""},
    {{"--password-fd", "0", "--encrypt", "-", "m2.txt"},
     "- and --password-fd 0 cannot both read standard input"},
    // An empty path names no file.
    {{"--decrypt", "m1.txt", ""}, "--decrypt takes two files, not an empty argument"},
    {{"--encrypt", "", "m2.txt"}, "--encrypt takes two files, not an empty argument"},
    {scripted({"--create", "--add", ""}), "--add takes one file, not an empty argument"},
    {scripted({"--create", "--add-all", ""}), "--add-all takes one folder, not an empty argument"},
    {scripted({"--create", "--get", ""}), "--get takes one name, not an empty argument"},
};

// A mistyped command line creates, opens and changes nothing, with the
// wallet there and without it: the help and then one line saying what was
// wrong, all on standard error (nothing on standard output), and the
// status is 1.
TEST_F(Usage, ErrorsChangeNothing) {
    for (bool wallet_present : {false, true}) {
        remove_tree(test_home() + "/.config");
        if (wallet_present) make_wallet("w", "pw", {{stored("a"), "1"}});
        const std::string before = state();
        for (const UsageCase &c : kUsageErrors) {
            SCOPED_TRACE(testing::PrintToString(c.line) + (wallet_present ? " (wallet)" : ""));
            Batch b = run_untouched(c.line);
            expect_refused(b, c.reason);
            EXPECT_EQ(before, state());
        }
    }
}

// The check above can fail: a sound command line does get to work.
TEST_F(Usage, SoundLinesGetToWork) {
    make_wallet("w", "pw", {});
    const std::string marker = cwd(".opened");
    run_batch(scripted({"--list"}), "", std::nullopt,
              fault_variables("open,read,write,flock,rename,tmpfile", "KILL", 1, false, marker));
    EXPECT_TRUE(file_exists(marker));
}

// Every option means the same before and after the command word; "--" ends
// the options, so that a name may begin with "-", and what follows it is
// never an option nor the command word.
TEST_F(Usage, OptionsAnywhere) {
    write_file(cwd("-dash.txt"), "dash");
    make_wallet("w", "pw", {{stored("a.txt"), "alpha"}, {stored("--odd-name"), "odd"}});
    const std::string names = "a.txt\n--odd-name\n";
    struct Case {
        Line line;
        std::string output;
        std::string refusal;  // the reason, when the line is refused
    } cases[] = {
        {{"--list", "--wallet", "w", "--password-file", "pw"}, names, ""},
        {{"--wallet", "w", "--list", "--password-file", "pw"}, names, ""},
        {{"--list", "extra", "--wallet", "w", "--password-file", "pw", "more"}, names, ""},
        {{"--list", "--null", "--wallet", "w", "--password-file", "pw"},
         std::string("a.txt\0--odd-name\0", 17),
         ""},
        {{"--get", "a.txt", "--password-file", "pw", "--stdout", "--wallet", "w"}, "alpha", ""},
        {scripted({"--stdout", "--get", "--", "--odd-name"}), "odd", ""},
        {{"--stdout", "--get", "--", "--odd-name", "--wallet", "w"},
         "",
         "--get takes one name (3 given)"},
        {scripted({"--stdout", "--get", "--odd-name"}), "", "unknown option --odd-name"},
        {scripted({"--", "--odd-name", "--stdout", "--get"}), "", "unknown command --odd-name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        Batch b = run_batch(c.line);
        if (!c.refusal.empty()) {
            expect_refused(b, c.refusal);
            continue;
        }
        EXPECT_EQ(c.output, b.output);
        EXPECT_EQ("", b.errors);
        EXPECT_EQ(0, b.status);
    }
    Batch got = batch({"--get", "--", "--odd-name"});
    EXPECT_EQ("", got.errors);
    EXPECT_EQ(0, got.status);
    EXPECT_EQ("odd", read_file(cwd("--odd-name")));
    Batch added = batch({"--add", "--", "-dash.txt"});
    EXPECT_EQ("", added.errors);
    EXPECT_EQ(0, added.status);
    Entries now = entries("w", "pw");
    ASSERT_EQ(3u, now.size());
    EXPECT_EQ((std::pair<std::string, std::string>{stored("-dash.txt"), "dash"}), now.back());
}

}  // namespace
}  // namespace kuvo::test
