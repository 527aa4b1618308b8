// The whole program under a pseudo-terminal: what the user sees and types,
// the exit status, and the wallet and files afterwards.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cli_fixture.hpp"
#include "help.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

// Scripted dialogues with the program, run in a pseudo-terminal and compared as exact transcripts.
// A typical test prepares a wallet through the engine, passes the expected prompts and typed
// answers to run(), and gives the result to expect_dialogue with the exit status. It then looks at
// the other side of the run: the entries as the engine reads them back, the wallet's raw bytes, or
// the files left in the working directory. Comparing raw bytes before and after shows that a
// refused or failed command left the wallet alone. Refusals that need no wallet are scripted
// without the name and password prompts, so the transcript also proves that nothing was asked.
const std::string kHelp =
    "\nversion  : 1.2.0\n"
    "copyright: Copyright (c) 2026 the kuvo_wallet developers\n"
    "license  : MIT License, see the LICENSE file that comes with the program"
    "\n\nThis is a simple tool for secure storage of files in a wallet.Added files to the wallet\n"
    "will be stored in a secured file located at \"~/.config/kuvo/wallets/kuvo_wallet-cli/YYY.kvw\" where YYY is\n"
    "wallet name\n\n\n"
    "To add a file to a wallet,run            : kuvo_wallet-cli --add    <path to file>\n"
    "To delete a file in a wallet,run         : kuvo_wallet-cli --delete <file name>\n"
    "To get a file from the wallet,run        : kuvo_wallet-cli --get    <file name>\n"
    "To add all files in a folder,run         : kuvo_wallet-cli --add-all <folder path>\n"
    "To get a list of files in the wallet,run : kuvo_wallet-cli --list\n"
    "To get all files from the wallet,run     : kuvo_wallet-cli --get-all\n"
    "To get a list of wallets,run             : kuvo_wallet-cli --wallets\n";

// Ends at the question itself, so that each case appends its own answer and what follows from it.
const std::vector<Turn> kDecline = {
    Out("enter wallet name: "), Type("w"),
    Out("wallet \"w\" does not exist,do you want to create it?(y/n): ")};

// The design's help text comes first, byte for byte; the block of the
// other commands and the options follows it.
const std::string kFullHelp = kHelp + option_block();

// A refused command line: the help, then its reason, in sight last.
std::string refused(const std::string &reason) {
    // The reason is the last line of the transcript, after the whole help, so a change to the help
    // text or the option block changes these expectations too.
    return kFullHelp + "kuvo_wallet-cli: " + reason + "\n";
}

// None of these command lines may prompt: the script holds a single expected output and nothing
// typed. Asking for help, or giving no arguments, ends with 0, while an unknown option or a wrong
// argument count prints the same help plus a reason and ends with 1. With no wallet made,
// --wallets prints nothing and still succeeds.
TEST_F(Cli, DispatchWithoutAWallet) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int status;
    } cases[] = {
        {{}, kFullHelp, 0},
        {{"-h"}, kFullHelp, 0},
        {{"--help"}, kFullHelp, 0},
        {{"-help"}, kFullHelp, 0},
        {{"-v"}, kFullHelp, 0},
        {{"--version"}, kFullHelp, 0},
        {{"--bogus"}, refused("unknown option --bogus"), 1},
        {{"--add"}, refused("--add takes one file (0 given)"), 1},
        {{"--wallets"}, "", 0},
    };
    for (const Case &c : cases) {
        // The first case has no arguments, and indexing an empty vector would be undefined
        // behaviour, hence the placeholder label.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        expect_dialogue(run(c.args, {Out(c.output)}), c.status);
    }
}

TEST_F(Cli, WalletsListsWalletFilesOnly) {
    make_wallet("work", "pw", {});
    make_wallet("home", "pw", {});
    // The directory comes back with its closing slash, so file names are appended to it directly.
    std::string dir = wallet_directory_of(kCliApp);
    // The two decoys are a file whose name merely contains ".kvw" and a folder without the suffix;
    // neither may show up in the list.
    write_file(dir + "work.kvw.tmp", "left over");
    ::mkdir((dir + "notes").c_str(), 0755);
    Outcome out = run({"--wallets"}, {});
    // Either order passes here, as this test is about which names are listed; WalletsInByteOrder
    // pins the order.
    EXPECT_TRUE(out.transcript == "work\nhome\n" || out.transcript == "home\nwork\n")
        << out.transcript;
    EXPECT_EQ(0, out.exit_status);
}

// Byte order (strcmp's), not the directory's nor the locale's: upper case
// before lower, and a name's prefix before it; bytes above 0x7f last.
TEST_F(Cli, WalletsInByteOrder) {
    // Created out of order on purpose. Comparing bytes gives "10" before "9" because 0x31 is below
    // 0x39, "_" (0x5f) between "B" (0x42) and "a" (0x61), and "a b" before "ab" because a space
    // (0x20) is below "b" (0x62). The accented name starts with 0xc3 and so comes last.
    for (const char *name : {"b", "\xc3\xa9t\xc3\xa9", "a", "B", "ab", "a b", "_", "10", "9"})
        make_wallet(name, "pw", {});
    Outcome out = run({"--wallets"}, {});
    EXPECT_EQ("10\n9\nB\n_\na\na b\nab\nb\n\xc3\xa9t\xc3\xa9\n", out.transcript);
    EXPECT_EQ(0, out.exit_status);
}

// Going by the cases, the answer counts as yes when its first character is a lower-case "y"; "Y"
// declines just as "n" does. Declining and mistyping the repeated password both end with status 1
// and leave no wallet file.
TEST_F(Cli, CreateDialogue) {
    struct Case {
        const char *name;
        std::vector<Turn> turns;
        int status;
        bool created;
    } cases[] = {
        {"yes", creating("w", "pw"), 0, true},
        {"yes, only the first character counts",
         kDecline + std::vector<Turn>{Type("yes please"), Out("enter wallet password: "),
                                      Secret("pw"), Out("\nre enter wallet password: "),
                                      Secret("pw"), Out("\n")},
         0, true},
        {"uppercase Y",
         kDecline + std::vector<Turn>{Type("Y"), Out("volume not created per user request\n")}, 1,
         false},
        {"n", kDecline + std::vector<Turn>{Type("n"), Out("volume not created per user request\n")},
         1, false},
        // The program must still be waiting after the first Enter: had it
        // answered at once, its message would show before the second line.
        {"Enter alone reads one more line",
         kDecline + std::vector<Turn>{Type(""), Pause(std::chrono::milliseconds(400)),
                                      Type("ignored"),
                                      Out("volume not created per user request\n")},
         1, false},
        {"passwords differ",
         kDecline + std::vector<Turn>{Type("y"), Out("enter wallet password: "), Secret("one"),
                                      Out("\nre enter wallet password: "), Secret("two"),
                                      Out("\npasswords did not match\n")},
         1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A case that succeeds leaves "w" behind, and the next one would then be asked for its
        // password instead of being offered a new wallet. The result is ignored because there may
        // be nothing to remove.
        wallet_remove("w", kCliApp);
        expect_dialogue(run({"--list"}, c.turns), c.status);
        EXPECT_EQ(c.created, file_exists(wallet_path("w")));
        // Opening the new wallet through the engine with "pw" shows that it was saved under the
        // password typed, and that it starts out empty.
        if (c.created) {
            EXPECT_EQ(Entries{}, entries("w", "pw"));
        }
    }
}

// A help option with a further argument is a mistyped command line: no
// wallet is asked for.
TEST_F(Cli, HelpOptionWithASecondArgumentIsRefused) {
    expect_dialogue(run({"-h", "x"}, {Out(refused("-h takes no argument (1 given)"))}), 1);
}

// No wallet has the empty name (it would be the hidden file ".kvw"): Enter
// alone, end of input and --wallet "" stop at once, and nothing is made.
TEST_F(Cli, AWalletNameIsAlwaysAskedFor) {
    const std::string refusal = "failed to read wallet name\n";
    expect_dialogue(run({"--list"}, {Out("enter wallet name: "), Type(""), Out(refusal)}), 1);
    expect_dialogue(run({"--list"}, {Out("enter wallet name: "), CtrlD(), Out(refusal)}), 1);
    expect_dialogue(run({"--wallet", "", "--list"}, {Out(refusal)}), 1);
    // The file has to exist: a missing one would be refused first, with a different message, and
    // the empty name would go untested.
    write_file(cwd("x"), "x");
    expect_dialogue(run({"--wallet", "", "--create", "--add", "x"}, {Out(refusal)}), 1);
    EXPECT_FALSE(file_exists(wallet_directory_of(kCliApp) + ".kvw"));
    // The engine is asked directly as well, so the rule does not rest on the program's own check.
    // The 2 is the length of the password "pw".
    EXPECT_EQ(WALLET_INVALID_ARGUMENT, wallet_create("pw", 2, "", kCliApp));
}

TEST_F(Cli, WrongPassword) {
    make_wallet("w", "right", {{stored("a"), "1"}});
    std::string before = read_file(wallet_path("w"));
    expect_dialogue(run({"--list"},
                        opening("w", "wrong") +
                            std::vector<Turn>{Out("wrong password,failed to open wallet\n")}),
                    1);
    EXPECT_EQ(before, read_file(wallet_path("w")));
}

TEST_F(Cli, ListAndUnknownCommands) {
    // Names with and without the terminating NUL are mixed. The last one is built with an explicit
    // length of 8 (3 + 1 + 4 bytes), since a plain literal would end at its inner NUL; the list
    // shows it as "cut", up to that NUL.
    make_wallet("w", "pw",
                {{stored("a.txt"), "1"},
                 {stored("b"), "22"},
                 {"raw-no-nul", "x"},
                 {std::string("cut\0here", 8), "y"}});
    expect_dialogue(run({"--list"},
                        opening("w", "pw") + std::vector<Turn>{Out("a.txt\nb\nraw-no-nul\ncut\n")}),
                    0);
    // Unlike --add or -h, --list accepts surplus arguments and behaves as if they were not there.
    expect_dialogue(run({"--list", "extra", "args"},
                        opening("w", "pw") + std::vector<Turn>{Out("a.txt\nb\nraw-no-nul\ncut\n")}),
                    0);
    // Refused before the wallet is asked for.
    expect_dialogue(run({"--frobnicate", "x"}, {Out(refused("unknown option --frobnicate"))}), 1);
    expect_dialogue(run({"--add", "x", "y"}, {Out(refused("--add takes one file (2 given)"))}), 1);
}

TEST_F(Cli, EmptyWalletListsNothing) {
    make_wallet("w", "pw", {});
    expect_dialogue(run({"--list"}, opening("w", "pw")), 0);
}

// Both paths, one with a folder and one built from the working directory's own path, are stored
// under their last component. An empty file still becomes an entry, with an empty value, and the
// entries keep the order in which they were added.
TEST_F(Cli, AddFile) {
    make_wallet("w", "pw", {});
    ::mkdir(cwd("sub").c_str(), 0755);
    write_file(cwd("sub/report.txt"), "quarterly");
    write_file(cwd("empty"), "");
    expect_dialogue(run({"--add", "sub/report.txt"}, opening("w", "pw")), 0);
    expect_dialogue(run({"--add", work / "empty"}, opening("w", "pw")), 0);
    EXPECT_EQ((Entries{{stored("report.txt"), "quarterly"}, {stored("empty"), ""}}),
              entries("w", "pw"));
}

TEST_F(Cli, AddFileRefusals) {
    make_wallet("w", "pw", {{stored("report.txt"), "old"}});
    // The FIFO made next gets no writer, so a program that opened it for reading in the ordinary
    // blocking way would hang here instead of refusing it.
    write_file(cwd("report.txt"), "new");
    ::mkfifo(cwd("fifo").c_str(), 0644);
    ::mkdir(cwd("folder").c_str(), 0755);
    // A sparse file of 4 GiB cannot fit a 32-bit value size.
    run_shell("truncate -s 4G '" + cwd("huge") + "'");
    // A file that cannot be added is refused before the wallet is asked for
    // (nobody types a password for nothing); a name the wallet holds, once
    // it is open.
    struct Case {
        // The flag decides whether the script includes the name and password prompts. Just the
        // name clash sets it, because the wallet must be open before its entries can be compared;
        // 4 GiB is 4294967296, one more than the largest 32-bit size.
        std::string path;
        std::string message;
        bool opens_wallet = false;
    } cases[] = {
        {cwd("report.txt"), "wallet already has \"report.txt\" entry\n", true},
        {"missing", "failed to open file for reading: missing: No such file or directory\n"},
        {"folder", "failed to open file for reading: folder: Is a directory\n"},
        {"fifo", "failed to open file for reading: fifo: not a regular file\n"},
        {"/dev/null", "failed to open file for reading: /dev/null: not a regular file\n"},
        {"huge", "file too large for the wallet: huge\n"},
    };
    std::string before = read_file(wallet_path("w"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        expect_dialogue(run({"--add", c.path},
                            (c.opens_wallet ? opening("w", "pw") : std::vector<Turn>{}) +
                                std::vector<Turn>{Out(c.message)}),
                        1);
        EXPECT_EQ(before, read_file(wallet_path("w"))) << "a failed command does not save";
    }
}

// The last component of the argument selects the entry, and the whole argument says where the file
// goes: "sub/report.txt" fetches the entry "report.txt" and writes it inside sub.
TEST_F(Cli, GetFile) {
    make_wallet("w", "pw", {{stored("report.txt"), "contents"}, {stored("empty"), ""}});
    ::mkdir(cwd("sub").c_str(), 0755);
    expect_dialogue(run({"--get", "report.txt"}, opening("w", "pw")), 0);
    expect_dialogue(run({"--get", "sub/report.txt"}, opening("w", "pw")), 0);
    expect_dialogue(run({"--get", "empty"}, opening("w", "pw")), 0);
    EXPECT_EQ("contents", read_file(cwd("report.txt")));
    EXPECT_EQ("contents", read_file(cwd("sub/report.txt")));
    EXPECT_EQ(0644u, file_mode(cwd("report.txt")));
    EXPECT_TRUE(file_exists(cwd("empty")));
    EXPECT_EQ("", read_file(cwd("empty")));
}

TEST_F(Cli, GetFileNeverOverwritesOrFollows) {
    make_wallet("w", "pw", {{stored("report.txt"), "secret"}, {stored("link"), "secret"}});
    write_file(cwd("report.txt"), "mine");
    // The link dangles, so a plain open-and-create would follow it and make the target. The link
    // itself must count as an occupied path, and the last check of this test confirms that no
    // target appeared.
    ASSERT_EQ(0, ::symlink((work / "target-that-does-not-exist").c_str(), cwd("link").c_str()));
    expect_dialogue(run({"--get", "report.txt"},
                        opening("w", "pw") +
                            std::vector<Turn>{Out("path ./\"report.txt\" already occupied\n")}),
                    1);
    expect_dialogue(run({"--get", "link"},
                        opening("w", "pw") +
                            std::vector<Turn>{Out("path ./\"link\" already occupied\n")}),
                    1);
    expect_dialogue(run({"--get", "missing"},
                        opening("w", "pw") +
                            std::vector<Turn>{Out("file not found in the wallet: missing\n")}),
                    1);
    // The folders on a tree path's way are made (as --recursive --get-all
    // makes them); the entry of its base name lands there.
    expect_dialogue(run({"--get", "nodir/report.txt"}, opening("w", "pw")), 0);
    // This succeeds although ./report.txt is taken, because what counts is the full destination
    // path, not the entry's name.
    EXPECT_EQ("secret", read_file(cwd("nodir/report.txt")));
    EXPECT_EQ("mine", read_file(cwd("report.txt")));
    EXPECT_FALSE(file_exists(work / "target-that-does-not-exist"));
}

TEST_F(Cli, GetFileReportsFailedWrite) {
    // The value of 200000 bytes is well over the 65536-byte file size limit given to the run, so
    // writing breaks off after the file has been created. The limit does not hinder preparing the
    // wallet, which the test does itself.
    make_wallet("w", "pw", {{stored("big"), std::string(200000, 'b')}});
    expect_dialogue(run({"--get", "big"},
                        opening("w", "pw") +
                            std::vector<Turn>{Out("failed to write file: big: File too large\n")},
                        65536),
                    1);
    EXPECT_FALSE(file_exists(cwd("big"))) << "the partial file is removed";
}

TEST_F(Cli, DeleteEntry) {
    make_wallet("w", "pw", {{stored("a"), "1"}, {stored("b"), "2"}});
    std::string before = read_file(wallet_path("w"));
    // Deleting a name the wallet lacks is silent and ends with status 0, unlike --get, which
    // reports it and ends with 1.
    expect_dialogue(run({"--delete", "missing"}, opening("w", "pw")), 0);
    EXPECT_EQ(before, read_file(wallet_path("w"))) << "nothing to delete, nothing saved";
    // The folders in the argument need not exist; the last component alone picks the entry "a".
    expect_dialogue(run({"--delete", "some/dir/a"}, opening("w", "pw")), 0);
    EXPECT_EQ((Entries{{stored("b"), "2"}}), entries("w", "pw"));
}

// One bad entry does not stop the run: the others are still handled, each refusal gets its own
// line, and the status is 1 at the end. A name is plain if it has exactly one NUL, at its end, is
// not empty, "." or "..", and holds no slash. The --recursive hint appears for "a/b" but not for
// "../escape", which leads out of the folder.
TEST_F(Cli, GetAllWritesOnlyPlainNamesIntoWorkingDirectory) {
    make_wallet("w", "pw",
                {{stored("good"), "g"},
                 {stored("../escape"), "e"},
                 {stored("a/b"), "x"},
                 {stored("."), "d"},
                 {stored(".."), "dd"},
                 {"no-nul", "n"},
                 {std::string("two\0parts\0", 10), "t"},
                 {stored(""), "empty"},
                 {stored("also-good"), "h"}});
    write_file(cwd("also-good"), "mine");
    expect_dialogue(run({"--get-all"},
                        opening("w", "pw") +
                            std::vector<Turn>{Out("entry \"../escape\" is not a plain file name\n"
                                                  "entry \"a/b\" is not a plain file name "
                                                  "(use --recursive)\n"
                                                  "entry \".\" is not a plain file name\n"
                                                  "entry \"..\" is not a plain file name\n"
                                                  "entry \"no-nul\" is not a plain file name\n"
                                                  "entry \"two\" is not a plain file name\n"
                                                  "entry \"\" is not a plain file name\n"
                                                  "path ./\"also-good\" already occupied\n")}),
                    1);
    EXPECT_EQ("g", read_file(cwd("good")));
    EXPECT_EQ("mine", read_file(cwd("also-good")));
    EXPECT_FALSE(file_exists(work.path() + "/../escape"));
    EXPECT_FALSE(file_exists(cwd("no-nul")));
    EXPECT_FALSE(file_exists(cwd("two")));
}

// Skipping a name already held and a subfolder is reported but does not fail the command, so the
// status is 0, whereas --get-all ends with 1 when it has to leave an entry out. The old value of
// "dup" must survive.
TEST_F(Cli, AddFolder) {
    make_wallet("w", "pw", {{stored("dup"), "old"}});
    ::mkdir(cwd("f").c_str(), 0755);
    ::mkdir(cwd("f/subdir").c_str(), 0755);
    write_file(cwd("f/subdir/deep"), "not descended into");
    write_file(cwd("f/one"), "1");
    write_file(cwd("f/dup"), "new");
    Outcome out = run({"--add-all", "f"},
                      opening("w", "pw") +
                          std::vector<Turn>{Out("wallet already has \"dup\" entry\n"),
                                            Out("folder skipped: f/subdir (use --recursive)\n")});
    expect_dialogue(out, 0);
    EXPECT_EQ((Entries{{stored("dup"), "old"}, {stored("one"), "1"}}), entries("w", "pw"));
    // A folder that cannot be opened is refused before the wallet is asked for.
    expect_dialogue(run({"--add-all", "missing"},
                        {Out("failed to open directory for reading: missing: "
                             "No such file or directory\n")}),
                    1);
}

TEST_F(Cli, FailedSaveIsReported) {
    make_wallet("w", "pw", {{stored("a"), "1"}});
    std::string before = read_file(wallet_path("w"));
    write_file(cwd("big"), std::string(100000, 'b'));
    // The limit of 8192 bytes lets the file be read but not the grown wallet be written. The old
    // wallet must then stay byte for byte, with no temporary file beside it.
    expect_dialogue(run({"--add", "big"},
                        opening("w", "pw") + std::vector<Turn>{Out("failed to save wallet\n")},
                        8192),
                    1);
    EXPECT_EQ(before, read_file(wallet_path("w")));
    EXPECT_FALSE(file_exists(wallet_path("w") + ".tmp"));
}

TEST_F(Cli, CtrlCAtPasswordPromptRestoresEcho) {
    make_wallet("w", "pw", {});
    Outcome out = run({"--list"}, {Out("enter wallet name: "), Type("w"),
                                   Out("enter wallet password: "), CtrlC()});
    // The program has to die of the signal itself, not exit with a code of its own, and must
    // switch echo back on first, or the user's shell would be left not showing what is typed.
    EXPECT_EQ(SIGINT, out.signal);
    EXPECT_TRUE(out.echo_on_afterwards);
    EXPECT_FALSE(out.timed_out);
}

TEST_F(Cli, PasswordNeedsATerminal) {
    make_wallet("w", "pw", {});
    // The wallet name is accepted from standard input, but the "pw" line after it is not taken as
    // the password, since there is no terminal to read one from. Prompts go to standard output and
    // the failure to standard error.
    Batch out = run_batch({"--list"}, "w\npw\n");
    EXPECT_EQ("enter wallet name: enter wallet password: ", out.output);
    EXPECT_EQ("failed to read password\n", out.errors);
    EXPECT_EQ(1, out.status);
}

TEST_F(Cli, LongLinesAreCutAt512) {
    std::string name(600, 'n');
    // The first 512 characters name the wallet; the rest of the line is the
    // answer to the next question ('n' declines).
    std::string shown = name.substr(0, 512);
    // One line is typed and two questions are answered: of the 600 characters, 512 become the name
    // and the remaining 88 reach the create question, where the first "n" declines.
    expect_dialogue(run({"--list"}, {Out("enter wallet name: "), Type(name),
                                     Out("wallet \"" + shown +
                                         "\" does not exist,do you want to create it?(y/n): "),
                                     Out("volume not created per user request\n")}),
                    1);
}

// Every kind of file through the whole program and back.
TEST_F(Cli, RoundTripThroughFolder) {
    ::mkdir(cwd("in").c_str(), 0755);
    ::mkdir(cwd("out").c_str(), 0755);
    std::string binary;
    // Since 7 is odd, i * 7 runs through all 256 byte values in each stretch of 256, so each value
    // occurs four times, NUL and newline included.
    for (int i = 0; i < 256 * 4; ++i) binary += static_cast<char>(i * 7);
    std::string mebibyte(1 << 20, '\0');
    // The multiplication comes before the shift, so each byte is bits 13 to 20 of the product. For
    // i = 1 that is 2654435761 >> 13 = 324027, whose low byte is 187. The contents are varied yet
    // the same on each run.
    for (size_t i = 0; i < mebibyte.size(); ++i)
        mebibyte[i] = static_cast<char>(i * 2654435761u >> 13);
    Entries files = {{"empty", ""}, {"one", "x"}, {"mebibyte", mebibyte}, {"binary", binary}};
    for (const auto &[name, contents] : files) write_file(cwd("in/" + name), contents);
    expect_dialogue(run({"--add-all", "in"}, creating("w", "pw")), 0);
    Outcome listed = run({"--list"}, opening("w", "pw"));
    EXPECT_EQ(0, listed.exit_status);
    // Each name is looked for as a whole line, wherever it stands, so the test does not depend on
    // the order in which the folder was read.
    for (const auto &[name, contents] : files)
        EXPECT_NE(std::string::npos, listed.transcript.find("\n" + name + "\n")) << name;
    // run() uses the fixture's own working directory, while --get-all writes into the current one,
    // so the environment is changed and run_dialogue called directly to keep the results in "out",
    // apart from the originals.
    CliEnvironment env = environment();
    env.working_directory = cwd("out");
    Outcome got = run_dialogue(env, {"--get-all"}, opening("w", "pw"));
    expect_dialogue(got, 0);
    for (const auto &[name, contents] : files) {
        EXPECT_EQ(contents, read_file(cwd("out/" + name))) << name;
        EXPECT_EQ(0644u, file_mode(cwd("out/" + name))) << name;
    }
}

}  // namespace
}  // namespace kuvo::test
