// The program as command-line tools are used: output redirected while the
// user answers at the terminal, diagnostics apart from data, messages that
// say which file and why, exit statuses a script can trust, and passwords
// from files and descriptors of every kind.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

class Manners : public ScriptedCli {};

// Standard output a file or a pipe, standard input and the controlling
// terminal a pseudo-terminal: the dialogue is on the terminal (passwords
// without echo), the file or pipe holds the command's data alone.
TEST_F(Manners, OutputRedirectedDialogueOnTheTerminal) {
    make_wallet("w", "pw", {{stored("a.txt"), "alpha"}, {stored("b.txt"), "beta"}});
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        std::string password;
        std::string shown_after;  // on the terminal after the dialogue
        std::string data;         // in the file or pipe
        int status;
    } cases[] = {
        {"--list", {"--list"}, "pw", "", "a.txt\nb.txt\n", 0},
        {"--get", {"--get", "a.txt"}, "pw", "", "", 0},
        {"wrong password", {"--list"}, "nope", "wrong password,failed to open wallet\n", "", 1},
    };
    for (bool pipe : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pipe ? " into a pipe" : " into a file"));
            ::unlink(cwd("a.txt").c_str());
            const std::string target = cwd(".data");
            ::unlink(target.c_str());
            std::future<std::string> reader;
            if (pipe) {
                ASSERT_EQ(0, ::mkfifo(target.c_str(), 0600));
                reader = std::async(std::launch::async, [target] { return read_file(target); });
            }
            CliEnvironment env = environment();
            env.stdout_path = target;
            expect_dialogue(run_dialogue(env, c.arguments,
                                         opening("w", c.password) +
                                             std::vector<Turn>{Out(c.shown_after)}),
                            c.status);
            EXPECT_EQ(c.data, pipe ? reader.get() : read_file(target));
            if (c.arguments[0] == "--get") {
                EXPECT_EQ("alpha", read_file(cwd("a.txt")));
            }
        }
    }
}

// With no terminal anywhere a password that must be typed is no password:
// the program stops at once (its prompt stays where the design puts it).
TEST_F(Manners, NoTerminalNoTypedPassword) {
    make_wallet("w", "pw", {});
    Batch b = run_batch({"--wallet", "w", "--list"}, "pw\n");
    EXPECT_EQ("enter wallet password: ", b.output);
    EXPECT_EQ("failed to read password\n", b.errors);
    EXPECT_EQ(1, b.status);
}

// Every diagnostic goes to standard error and nothing else does; data and
// the help text stay on standard output.
TEST_F(Manners, DiagnosticsOnStandardError) {
    make_wallet("w", "pw", {{stored("a.txt"), "alpha"}});
    write_file(cwd("a.txt"), "mine");
    ::mkdir(cwd("sub").c_str(), 0755);
    write_file(cwd("sub/a.txt"), "mine too");
    struct Case {
        std::vector<std::string> arguments;
        std::string errors;
    } cases[] = {
        {{"--add", "a.txt"}, "wallet already has \"a.txt\" entry\n"},
        {{"--add", "missing"},
         "failed to open file for reading: missing: No such file or directory\n"},
        {{"--get", "a.txt"}, "path ./\"a.txt\" already occupied\n"},
        {{"--get", "nothing"}, "file not found in the wallet: nothing\n"},
        // The name as given, by the name rule; the path checked, as given.
        {{"--get", "sub/nothing"}, "file not found in the wallet: sub/nothing\n"},
        {{"--get", "no\x1b[2Jpe"}, "file not found in the wallet: no?[2Jpe\n"},
        {{"--get", "sub/a.txt"}, "path ./\"sub/a.txt\" already occupied\n"},
        {{"--get", cwd("sub/a.txt")}, "path \"" + cwd("sub/a.txt") + "\" already occupied\n"},
        {{"--add-all", "nowhere"},
         "failed to open directory for reading: nowhere: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        Batch b = batch(c.arguments);
        EXPECT_EQ("", b.output);
        EXPECT_EQ(c.errors, b.errors);
        EXPECT_EQ(1, b.status);
    }
    // A mistyped command line: the help and the reason, on standard error.
    expect_refused(batch({"--frobnicate", "x"}), "unknown option --frobnicate");
    Batch listed = batch({"--list"});
    EXPECT_EQ("a.txt\n", listed.output);
    EXPECT_EQ("", listed.errors);
    Batch wrong = run_batch({"--wallet", "w", "--password-fd", "0", "--list"}, "nope\n");
    EXPECT_EQ("", wrong.output);
    EXPECT_EQ("wrong password,failed to open wallet\n", wrong.errors);
    Batch missing = run_batch({"--wallet", "nope", "--password-file", "pw", "--list"});
    EXPECT_EQ("wallet \"nope\" does not exist\n", missing.errors);
    EXPECT_EQ("", missing.output);
}

// A wallet that cannot be read says why, not "wrong password".
TEST_F(Manners, OpenFailuresSayWhatFailed) {
    make_wallet("w", "pw", {});
    // An I/O error at the wallet's first read (the fault library).
    CliEnvironment env = environment();
    set_variables(env, fault_variables("read", "EIO", 1, true, cwd(".fired"), 16));
    expect_dialogue(run_dialogue(env, {"--wallet", "w", "--password-file", "pw", "--list"},
                                 {Out("failed to open wallet: Input/output error\n")}),
                    1);
    // A directory where the wallet file belongs cannot be read as one.
    ::unlink(wallet_path("w").c_str());
    ASSERT_EQ(0, ::mkdir(wallet_path("w").c_str(), 0700));
    Batch b = batch({"--list"});
    EXPECT_EQ("failed to open wallet: Is a directory\n", b.errors);
    ::rmdir(wallet_path("w").c_str());
    if (::getuid() == 0) GTEST_SKIP() << "root reads a wallet of mode 000";
    make_wallet("w", "pw", {});
    ::chmod(wallet_path("w").c_str(), 0);
    b = batch({"--list"});
    EXPECT_EQ("failed to open wallet: Permission denied\n", b.errors);
    EXPECT_EQ(1, b.status);
}

// Each flush of a save failing in turn: before the rename the old wallet
// is kept and "failed to save wallet" said; the last, of the folder after
// the rename, leaves the new wallet in place, and that is what is said.
TEST_F(Manners, SaveFailuresSayWhatHappened) {
    write_file(cwd("new.txt"), "n");
    const Entries old = {{stored("old"), "o"}};
    const Entries added = {{stored("old"), "o"}, {stored("new.txt"), "n"}};
    std::vector<std::string> said;
    for (int n = 1;; ++n) {
        ASSERT_LT(n, 10) << "the fault never stops firing";
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw", old);
        ::unlink(cwd(".fired").c_str());
        Batch b = run_batch({"--wallet", "w", "--password-file", "pw", "--add", "new.txt"}, "",
                            std::nullopt, fault_variables("fsync", "EIO", n, false, cwd(".fired")));
        if (!file_exists(cwd(".fired"))) {
            EXPECT_EQ(0, b.status);
            break;
        }
        SCOPED_TRACE("flush #" + std::to_string(n));
        EXPECT_EQ(1, b.status);
        said.push_back(b.errors);
        EXPECT_EQ(b.errors == "failed to save wallet\n" ? old : added, entries("w", "pw"));
    }
    ASSERT_LE(2u, said.size());
    EXPECT_EQ("wallet saved, but its folder could not be flushed: Input/output error\n",
              said.back());
    said.pop_back();
    for (const std::string &errors : said) EXPECT_EQ("failed to save wallet\n", errors);
}

// --add-all takes a symbolic link in the folder to a regular file as that
// file, under the link's name, wherever the file lies; links to folders
// and links that lead nowhere are not files of the folder.
TEST_F(Manners, AddAllFollowsLinksToFiles) {
    run_shell("cd '" + work.path() +
              "' && mkdir docs sub && echo out > outside.txt && echo p > docs/plain.txt"
              " && ln -s ../outside.txt docs/inside && ln -s ../sub docs/folder"
              " && ln -s nowhere docs/dangling");
    make_wallet("w", "pw", {});
    Batch added = batch({"--add-all", "docs"});
    EXPECT_EQ("", added.errors);
    EXPECT_EQ(0, added.status);
    Entries got = entries("w", "pw");
    std::sort(got.begin(), got.end());
    EXPECT_EQ((Entries{{stored("inside"), "out\n"}, {stored("plain.txt"), "p\n"}}), got);
}

// Each message is one write of one whole line, so that two programs
// sharing a standard error never mix within a line: standard error is a
// socket that keeps the bounds of each write (Python reports them, one
// a line, sorted: the folder's order is the file system's).
TEST_F(Manners, OneWritePerMessage) {
    run_shell("mkdir '" + cwd("docs") + "' && truncate -s 4G '" + cwd("docs/huge") + "'");
    write_file(cwd("docs/held.txt"), "h");
    make_wallet("w", "pw", {{stored("held.txt"), "h"}});
    const std::string writes = run_shell(
        "python3 -c '\n"
        "import socket, subprocess, sys\n"
        "mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
        "child = subprocess.Popen(sys.argv[1], shell=True, stderr=theirs)\n"
        "theirs.close()\n"
        "while True:\n"
        "    write = mine.recv(65536)\n"
        "    if not write: break\n"
        "    print(repr(write.decode()))\n"
        "child.wait()\n"
        "' \"" +
        shell_command() + " --wallet w --password-file pw --add-all docs\" | sort");
    EXPECT_EQ(
        "'file too large for the wallet: docs/huge\\n'\n"
        "'wallet already has \"held.txt\" entry\\n'\n",
        writes);
}

// --add-all and --get-all do every file they can; the status is 1 if any
// was not added or retrieved, and 0 when names were only taken already.
TEST_F(Manners, ExitStatusesOfCommandsOnManyFiles) {
    run_shell("mkdir '" + cwd("docs") + "' && truncate -s 4G '" + cwd("docs/huge") + "'");
    write_file(cwd("docs/held.txt"), "h");
    write_file(cwd("docs/new.txt"), "n");
    make_wallet("w", "pw", {{stored("held.txt"), "h"}});
    Batch added = batch({"--add-all", "docs"});
    EXPECT_NE(std::string::npos, added.errors.find("file too large for the wallet: docs/huge\n"))
        << added.errors;
    EXPECT_EQ(1, added.status) << "a file that could not be added";
    EXPECT_EQ(2u, entries("w", "pw").size()) << "the others were still added";
    ::unlink(cwd("docs/huge").c_str());
    Batch taken = batch({"--add-all", "docs"});
    EXPECT_EQ(0, taken.status) << "names held already are skips, not failures";
    // Retrieval: a name taken is a skip; a file that cannot be written fails.
    write_file(cwd("held.txt"), "mine");
    Batch got = batch({"--get-all"});
    EXPECT_EQ("path ./\"held.txt\" already occupied\n", got.errors);
    EXPECT_EQ(0, got.status);
    EXPECT_EQ("n", read_file(cwd("new.txt")));
    ::unlink(cwd("new.txt").c_str());
    make_wallet("big", "pw", {{stored("big.bin"), std::string(100000, 'b')}, {stored("s"), "s"}});
    Outcome limited = run({"--get-all"},
                          opening("big", "pw") +
                              std::vector<Turn>{
                                  Out("failed to write file: big.bin: File too large\n")},
                          65536);
    expect_dialogue(limited, 1);
    EXPECT_EQ("s", read_file(cwd("s"))) << "the others were still retrieved";
}

// Standard streams the caller closed (`<&-`, `>&-`, `2>&-`) are opened on
// /dev/null at start-up, so that no file the program opens takes their
// number: a retrieved file that became descriptor 2 received the messages
// about names already taken before it got its own name.
TEST_F(Manners, ClosedStandardStreams) {
    const Entries kept = {{stored("f00010.dat"), "ten"},
                          {stored("f00011.dat"), "eleven"},
                          {stored("f00012.dat"), "twelve"},
                          {stored("f00013.dat"), "thirteen"}};
    make_wallet("w", "pw", kept);
    for (const std::string closing : {"<&- 2>&-", ">&- 2>&-", "<&- >&- 2>&-", "2>&-", ">&-"}) {
        SCOPED_TRACE(closing);
        for (const auto &[key, value] : kept) ::unlink(cwd(key.c_str()).c_str());
        write_file(cwd("f00010.dat"), "mine");
        write_file(cwd("f00011.dat"), "mine too");
        std::string status = run_shell(
            shell_command() + " --wallet w --password-file pw --get-all " + closing + "; echo $?");
        EXPECT_EQ("0\n", status);
        EXPECT_EQ("mine", read_file(cwd("f00010.dat")));
        EXPECT_EQ("mine too", read_file(cwd("f00011.dat")));
        EXPECT_EQ("twelve", read_file(cwd("f00012.dat")));
        EXPECT_EQ("thirteen", read_file(cwd("f00013.dat")));
    }
    // A listing into a closed standard output is lost, as into /dev/null,
    // and the wallet is untouched.
    const std::string before = read_file(wallet_path("w"));
    EXPECT_EQ("0\n", run_shell(shell_command() +
                               " --wallet w --password-file pw --list >&- 2>&-; echo $?"));
    EXPECT_EQ(before, read_file(wallet_path("w")));
}

// Password lines from files and descriptors: CR LF ends a line, a NUL byte
// is refused, and a file or descriptor that is a terminal is typed on with
// a prompt and echo off.
TEST_F(Manners, PasswordSources) {
    make_wallet("w", "pw", {{stored("a"), "1"}});
    struct Case {
        const char *name;
        std::string file;
        std::string output;
        std::string errors;
    } cases[] = {
        {"CR LF", "pw\r\n", "a\n", ""},
        {"CR LF and more lines", "pw\r\nnext\r\n", "a\n", ""},
        {"a CR inside stays", "p\rw\n", "", "wrong password,failed to open wallet\n"},
        {"a NUL byte", std::string("pw\0x\n", 5), "", "failed to read password\n"},
        {"NUL bytes only, as /dev/zero gives", std::string(600, '\0'), "",
         "failed to read password\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(cwd("file"), c.file, 0600);
        Batch b = run_batch({"--wallet", "w", "--password-file", "file", "--list"});
        EXPECT_EQ(c.output, b.output);
        EXPECT_EQ(c.errors, b.errors);
    }
    Batch zero = run_batch(
        {"--wallet", "new", "--password-file", "/dev/zero", "--create", "--list"});
    EXPECT_EQ("failed to read password\n", zero.errors);
    EXPECT_NE(0, wallet_exists("new", kCliApp)) << "no wallet with a password of NUL bytes";
    // At a terminal: the prompt on it, and the password typed without echo.
    for (const std::vector<std::string> &source :
         {std::vector<std::string>{"--password-file", "/dev/tty"},
          std::vector<std::string>{"--password-fd", "0"}}) {
        SCOPED_TRACE(source[0]);
        std::vector<std::string> arguments = {"--wallet", "w"};
        arguments.insert(arguments.end(), source.begin(), source.end());
        arguments.push_back("--list");
        expect_dialogue(run(arguments,
                            {Out("enter wallet password: "), Secret("pw"), Out("\na\n")}),
                        0);
    }
}

// --new-password-file and --new-password-fd mean something only to
// --change-password: anywhere else the command line is malformed.
TEST_F(Manners, NewPasswordOptionsOnlyForAChange) {
    make_wallet("w", "pw", {{stored("a"), "1"}});
    std::string before = read_file(wallet_path("w"));
    for (const std::vector<std::string> &line :
         {std::vector<std::string>{"--wallet", "w", "--password-file", "pw", "--new-password-file",
                                   "pw", "--list"},
          std::vector<std::string>{"--new-password-fd", "3", "--add", "x"}}) {
        expect_refused(run_batch(line));
    }
    EXPECT_EQ(before, read_file(wallet_path("w")));
}

}  // namespace
}  // namespace kuvo::test
