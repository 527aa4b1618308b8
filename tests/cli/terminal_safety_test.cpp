// What a hostile wallet, the usual keystrokes and signals can do to the
// terminal: names never drive it, end of input is never a password, the
// echo always comes back, and no core dump or debugger reaches a secret.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

struct HostileName {
    const char *what;
    std::string name;
    std::string shown;
};

const HostileName kHostileNames[] = {
    {"window title", "\x1b]0;owned\x07title", "?]0;owned?title"},
    {"clear screen", "\x1b[2Jx", "?[2Jx"},
    {"hidden text", "\x1b[8mhidden", "?[8mhidden"},
    {"carriage return", "evil.sh\rinnocent.txt", "evil.sh?innocent.txt"},
    {"line feed", "one\ntwo", "one?two"},
    {"tab", "a\tb", "a?b"},
    {"DEL",
     "a\x7f"
     "b",
     "a?b"},
    {"raw 0x9B byte",
     "a\x9b"
     "31mb",
     "a?31mb"},
    {"U+009B",
     "a\xc2\x9b"
     "31mb",
     "a?31mb"},
    {"cut UTF-8 sequence",
     "a\xe2\x82"
     "b",
     "a??b"},
    {"overlong slash",
     "a\xc0\xaf"
     "b",
     "a??b"},
    {"not UTF-8 at all", "\xff\xfe", "??"},
    {"surrogate",
     "a\xed\xa0\x80"
     "b",
     "a???b"},
    {"accented", "résumé.pdf", "résumé.pdf"},
    {"Japanese", "日本.txt", "日本.txt"},
    {"emoji", "\xf0\x9f\x94\x91.key", "\xf0\x9f\x94\x91.key"},
    // Format characters reorder or hide text: each is one "?".
    {"right-to-left override",
     "invoice\xe2\x80\xae"
     "fdp.exe",
     "invoice?fdp.exe"},
    {"bidi isolates",
     "a\xe2\x81\xa6"
     "b\xe2\x81\xa9"
     "c",
     "a?b?c"},
    {"zero-width space", "a\xe2\x80\x8b.txt", "a?.txt"},
    {"zero-width joiner",
     "a\xe2\x80\x8d"
     "b",
     "a?b"},
    {"word joiner",
     "a\xe2\x81\xa0"
     "b",
     "a?b"},
    {"byte order mark",
     "\xef\xbb\xbf"
     "a",
     "?a"},
    {"line and paragraph separators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9"
     "c",
     "a?b?c"},
};

TEST_F(Cli, HostileNamesArePrintedSafely) {
    const std::string directory = wallet_directory_of(kCliApp);
    for (const HostileName &h : kHostileNames) {
        SCOPED_TRACE(h.what);
        remove_tree(test_home() + "/.config");
        make_wallet("w", "pw", {{stored(h.name), "1"}, {stored(h.name + "/x"), "2"}});
        expect_dialogue(run({"--list"},
                            opening("w", "pw") +
                                std::vector<Turn>{Out(h.shown + "\n" + h.shown + "/x\n")}),
                        0);
        // --get-all takes only the plain name, byte for byte as stored; the
        // other is not retrieved, which the status says.
        expect_dialogue(run({"--get-all"},
                            opening("w", "pw") +
                                std::vector<Turn>{
                                    Out("entry \"" + h.shown +
                                        "/x\" is not a plain file name (use --recursive)\n")}),
                        1);
        EXPECT_EQ("1", read_file(cwd(h.name)));
        ::unlink(cwd(h.name).c_str());
        // The wallet's own file name, to a terminal and to a file.
        write_file(directory + h.name + ".kvw", "");
        ::unlink((directory + "/w.kvw").c_str());
        expect_dialogue(run({"--wallets"}, {Out(h.shown + "\n")}), 0);
        Batch out = run_batch({"--wallets"});
        EXPECT_EQ(h.shown + "\n", out.output);
        EXPECT_EQ("", out.errors);
        EXPECT_EQ(0, out.status);
    }
}

// Ctrl-D at a password prompt is no password: nothing is created or opened.
TEST_F(Cli, EndOfInputIsNoPassword) {
    const std::vector<Turn> decline = {
        Out("enter wallet name: "), Type("w"),
        Out("wallet \"w\" does not exist,do you want to create it?(y/n): "), Type("y"),
        Out("enter wallet password: ")};
    const std::vector<Turn> failed = {Out("failed to read password\n")};
    struct Case {
        const char *prompt;
        bool wallet_exists;
        std::vector<Turn> turns;
        int status;
    } cases[] = {
        {"create", false, decline + std::vector<Turn>{CtrlD()} + failed, 1},
        {"confirm", false,
         decline + std::vector<Turn>{Secret("pw"), Out("\nre enter wallet password: "), CtrlD()} +
             failed,
         1},
        {"open", true,
         std::vector<Turn>{Out("enter wallet name: "), Type("w"), Out("enter wallet password: "),
                           CtrlD()} +
             failed,
         1},
        // Characters ended by end of input rather than Enter are a password.
        {"open, ended without Enter",
         true,
         {Out("enter wallet name: "), Type("w"), Out("enter wallet password: "), Keys("pw\x04"),
          Pause(std::chrono::milliseconds(100)), CtrlD(), Out("\nkept\n")},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prompt);
        remove_tree(test_home() + "/.config");
        if (c.wallet_exists) make_wallet("w", "pw", {{stored("kept"), "1"}});
        std::string before = c.wallet_exists ? read_file(wallet_path("w")) : "";
        expect_dialogue(run({"--list"}, c.turns), c.status);
        EXPECT_EQ(c.wallet_exists, file_exists(wallet_path("w")));
        if (c.wallet_exists) {
            EXPECT_EQ(before, read_file(wallet_path("w")));
        }
    }
}

// Every signal whose default action ends the program gives the terminal its
// echo back first; one the user chose to ignore stays ignored.
TEST_F(Cli, EchoComesBackAfterEverySignal) {
    make_wallet("w", "pw", {{stored("kept"), "1"}});
    const std::vector<Turn> at_prompt = {Out("enter wallet name: "), Type("w"),
                                         Out("enter wallet password: ")};
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                       SIGPROF, SIGXCPU, SIGRTMIN + 3}) {
        SCOPED_TRACE(strsignal(number));
        Outcome out = run({"--list"}, at_prompt + std::vector<Turn>{Signal(number)});
        EXPECT_EQ(number, out.signal);
        EXPECT_TRUE(out.echo_on_afterwards);
        EXPECT_FALSE(out.timed_out);
    }
    CliEnvironment env = environment();
    env.ignored_signals = {SIGUSR1};
    expect_dialogue(run_dialogue(env, {"--list"},
                                 at_prompt +
                                     std::vector<Turn>{Signal(SIGUSR1),
                                                       Pause(std::chrono::milliseconds(100)),
                                                       Secret("pw"), Out("\nkept\n")}),
                    0);
    // A reader gone away and a file-size limit end no command: the program
    // ignores both signals, so the prompt goes on, still without echo.
    for (int number : {SIGPIPE, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(number));
        expect_dialogue(run({"--list"},
                            at_prompt + std::vector<Turn>{Signal(number),
                                                          Pause(std::chrono::milliseconds(100)),
                                                          Secret("pw"), Out("\nkept\n")}),
                        0);
    }
}

// The program is not dumpable: its /proc files belong to root, so neither a
// core dump nor another process of the same user can read its memory.
TEST_F(Cli, ProgramIsNotDumpable) {
    const uid_t user = ::getuid() == 0 ? 65534 : ::getuid();
    bool checked = false;
    auto check = [&](pid_t pid) {
        const std::string environ_path = "/proc/" + std::to_string(pid) + "/environ";
        struct stat info;
        ASSERT_EQ(0, ::stat(environ_path.c_str(), &info));
        EXPECT_EQ(0u, info.st_uid);
        pid_t reader = ::fork();
        if (reader == 0) {
            if (::getuid() != user && ::setuid(user) != 0) _exit(2);
            _exit(::open(environ_path.c_str(), O_RDONLY) < 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(reader, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the user could read the program's environment";
        checked = true;
    };
    CliEnvironment env = environment();
    env.run_as = user;
    // The build may lie where only its owner can enter (a clone in /root):
    // the other user runs a copy from a directory open to all.
    TempDir reachable;
    if (user != ::getuid()) {
        ASSERT_EQ(0, ::chmod(reachable.path().c_str(), 0755));
        env.binary = reachable / "kuvo_wallet-cli";
        run_shell("cp '" + std::string(KUVO_CLI_BINARY) + "' '" + env.binary + "'");
        ASSERT_EQ(0, ::chmod(env.binary.c_str(), 0755));
    }
    Outcome out = run_dialogue(env, {"--list"}, {Out("enter wallet name: "), Call(check), CtrlC()});
    EXPECT_TRUE(checked);
    EXPECT_EQ(SIGINT, out.signal);
}

}  // namespace
}  // namespace kuvo::test
