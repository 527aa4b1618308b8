// What scripts move through the program: entries replaced by a nightly
// backup, secrets on standard output and from standard input, and names
// separated by NUL for xargs -0.
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "test_home.hpp"

namespace kuvo::test {
namespace {

class ScriptData : public ScriptedCli {
protected:
    void expect_quiet_success(const Batch &b) {
        EXPECT_EQ("", b.output);
        EXPECT_EQ("", b.errors);
        EXPECT_EQ(0, b.status);
    }
    // The wallet file's bytes and identity: a save writes a new file.
    std::string wallet_snapshot() {
        struct stat info;
        if (::stat(wallet_path("w").c_str(), &info) != 0) return "<none>";
        return std::to_string(info.st_ino) + ":" + read_file(wallet_path("w"));
    }
};

std::string bytes_of(size_t size, int shift) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + shift) % 256);
    return out;
}

// --replace with --add and --add-all: a changed file replaces its entry, an
// identical one is left alone, a new one is added; nothing is said about
// names held already, and when nothing changed the wallet is not rewritten.
TEST_F(ScriptData, Replace) {
    run_shell("mkdir '" + cwd("docs") + "'");
    write_file(cwd("docs/same.txt"), "same");
    write_file(cwd("docs/changed.txt"), "changed, longer than before");
    write_file(cwd("docs/new.txt"), "new");
    const Entries before{{stored("same.txt"), "same"},
                         {stored("changed.txt"), "old"},
                         {stored("kept.txt"), "kept"}};
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        Entries after;  // in any order; empty: the wallet file stays as it was
    } cases[] = {
        {"changed file",
         {"--replace", "--add", "docs/changed.txt"},
         {{stored("changed.txt"), "changed, longer than before"},
          {stored("kept.txt"), "kept"},
          {stored("same.txt"), "same"}}},
        {"identical file", {"--replace", "--add", "docs/same.txt"}, {}},
        {"new file",
         {"--replace", "--add", "docs/new.txt"},
         {{stored("changed.txt"), "old"},
          {stored("kept.txt"), "kept"},
          {stored("new.txt"), "new"},
          {stored("same.txt"), "same"}}},
        {"folder", {"--add-all", "docs"}, {}},  // --replace is added below
    };
    cases[3].arguments.insert(cases[3].arguments.begin(), "--replace");
    cases[3].after = {{stored("changed.txt"), "changed, longer than before"},
                      {stored("kept.txt"), "kept"},
                      {stored("new.txt"), "new"},
                      {stored("same.txt"), "same"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw", before);
        std::string snapshot = wallet_snapshot();
        expect_quiet_success(batch(c.arguments));
        if (c.after.empty()) {
            EXPECT_EQ(snapshot, wallet_snapshot()) << "nothing changed, yet the wallet was saved";
            continue;
        }
        Entries now = entries("w", "pw");
        std::sort(now.begin(), now.end());
        EXPECT_EQ(c.after, now);
    }
    // A folder whose files are all held as they are: no save at all.
    wallet_remove("w", kCliApp);
    make_wallet("w", "pw", {{stored("same.txt"), "same"}});
    run_shell("rm '" + cwd("docs/changed.txt") + "' '" + cwd("docs/new.txt") + "'");
    std::string snapshot = wallet_snapshot();
    expect_quiet_success(batch({"--replace", "--add-all", "docs"}));
    EXPECT_EQ(snapshot, wallet_snapshot());
}

// --stdout --get: the value, byte for byte, and nothing else on standard
// output; a missing entry or a closed pipe is status 1.
TEST_F(ScriptData, ValueOnStandardOutput) {
    const std::string binary = std::string("a\0b\xff\n\r\x1b[2J", 10);
    const std::string large = bytes_of(20 << 20, 3);
    make_wallet("w", "pw", {{stored("token"), binary}, {stored("large.bin"), large}});
    Batch b = batch({"--stdout", "--get", "token"});
    EXPECT_EQ(binary, b.output);
    EXPECT_EQ("", b.errors);
    EXPECT_EQ(0, b.status);
    EXPECT_FALSE(file_exists(cwd("token"))) << "--stdout creates no file";
    // Through a pipe, as a script reads it.
    std::string piped = run_shell(
        shell_command() + " --wallet w --password-file pw --stdout --get large.bin | sha256sum");
    std::string expected = run_shell("sha256sum '" + [&] {
        write_file(cwd("expected.bin"), large);
        return cwd("expected.bin");
    }() + "' | cut -d' ' -f1");
    EXPECT_EQ(expected.substr(0, 64), piped.substr(0, 64));
    Batch missing = batch({"--stdout", "--get", "absent"});
    EXPECT_EQ("", missing.output);
    EXPECT_EQ("file not found in the wallet: absent\n", missing.errors);
    EXPECT_EQ(1, missing.status);
    std::string closed = run_shell(
        "bash -c \"" + shell_command() +
        " --wallet w --password-file pw --stdout --get large.bin 2>/dev/null"
        " | head -c 1 >/dev/null; echo \\${PIPESTATUS[0]}\"");
    EXPECT_EQ("1\n", closed);
}

// --stdin --add: all of standard input, under the base name given; a file
// of that name in the working directory is never opened.
TEST_F(ScriptData, ValueFromStandardInput) {
    write_file(cwd("secret"), "the file, not the input");
    const std::string large = bytes_of(20 << 20, 5);
    struct Case {
        const char *name;
        std::string input;
    } cases[] = {{"NUL and newline", std::string("line one\n\0line two\n", 19)},
                 {"empty input", ""},
                 {"20 MiB", large}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wallet_remove("w", kCliApp);
        expect_quiet_success(batch({"--create", "--stdin", "--add", "dir/secret"}, c.input));
        EXPECT_TRUE((Entries{{stored("secret"), c.input}}) == entries("w", "pw"));
    }
    Batch again = batch({"--stdin", "--add", "secret"}, "other");
    EXPECT_EQ("", again.output);
    EXPECT_EQ("wallet already has \"secret\" entry\n", again.errors);
    EXPECT_EQ(1, again.status);
    expect_quiet_success(batch({"--stdin", "--replace", "--add", "secret"}, "other"));
    EXPECT_EQ((Entries{{stored("secret"), "other"}}), entries("w", "pw"));
    std::string snapshot = wallet_snapshot();
    expect_quiet_success(batch({"--replace", "--stdin", "--add", "secret"}, "other"));
    EXPECT_EQ(snapshot, wallet_snapshot()) << "the same value again changed the wallet file";
}

// --stdin with standard input closed has no value to store, and --stdout
// with standard output closed nobody to give it to: both are refused,
// nothing is stored, and no empty value is read from what stands in for
// the closed stream.
TEST_F(ScriptData, ClosedDataStreamsAreRefused) {
    make_wallet("w", "pw", {{stored("api-token"), "old token"}});
    const std::string before = wallet_snapshot();
    const std::string errors = cwd("errors");
    struct Case {
        const char *arguments;
        const char *closing;
        const char *message;
    } cases[] = {
        {"--stdin --replace --add api-token", "<&-", "standard input is closed\n"},
        {"--stdin --add new-token", "<&- >&-", "standard input is closed\n"},
        {"--stdout --get api-token", ">&-", "standard output is closed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments + std::string(" ") + c.closing);
        std::string status = run_shell(shell_command() + " --wallet w --password-file pw " +
                                       c.arguments + " " + c.closing + " 2>'" + errors +
                                       "'; echo $?");
        EXPECT_EQ("1\n", status);
        EXPECT_EQ(c.message, read_file(errors));
        EXPECT_EQ(before, wallet_snapshot());
    }
}

// Options used where they mean nothing, and standard input asked to carry
// both the value and the password: the usage, status 1, nothing changed.
TEST_F(ScriptData, Refusals) {
    make_wallet("w", "pw", {{stored("a"), "1"}});
    std::string snapshot = wallet_snapshot();
    const std::vector<std::vector<std::string>> lines = {
        {"--wallet", "w", "--password-fd", "0", "--stdin", "--add", "x"},
        {"--wallet", "w", "--password-file", "pw", "--stdout", "--list"},
        {"--wallet", "w", "--password-file", "pw", "--stdin", "--get", "a"},
        {"--wallet", "w", "--password-file", "pw", "--replace", "--delete", "a"},
        {"--wallet", "w", "--password-file", "pw", "--null", "--get", "a"},
        {"--stdout", "--wallets"},
    };
    for (const auto &line : lines) {
        SCOPED_TRACE(line[line.size() - 2] + " " + line.back());
        expect_refused(run_batch(line, "pw\n"));
    }
    EXPECT_EQ(snapshot, wallet_snapshot());
}

// --null with --list and --wallets: raw names, each ended by one NUL, for
// xargs -0; tabs, newlines and escape sequences come through as stored.
TEST_F(ScriptData, NullSeparatedNames) {
    const std::string odd = "tab\there\nand \x1b[31mred";
    make_wallet("w", "pw", {{stored(odd), "1"}, {stored("plain"), "2"}});
    make_wallet(std::string("x\ty"), "pw", {});
    Batch listed = batch({"--null", "--list"});
    EXPECT_EQ(odd + std::string(1, '\0') + "plain" + std::string(1, '\0'), listed.output);
    EXPECT_EQ(0, listed.status);
    Batch wallets = run_batch({"--null", "--wallets"});
    std::string names = wallets.output;
    EXPECT_TRUE(names == std::string("w\0x\ty\0", 6) || names == std::string("x\ty\0w\0", 6))
        << to_hex(names);
    // Fed back, each name gets its entry.
    const std::string program = program_command();
    std::string fetched = run_shell(shell_command() +
                                    " --wallet w --password-file pw --null --list"
                                    " | xargs -0 -I{} " +
                                    program + " --wallet w --password-file pw --stdout --get {}");
    EXPECT_EQ("12", fetched);
}

// The dialogue at the terminal while the data flows through a pipe or a
// file: the prompts are on the terminal, standard output holds the value
// alone, and standard input gives the value, not the answers.
TEST_F(ScriptData, DialogueAtTheTerminal) {
    const std::string value = std::string("v\0\xff", 3);
    make_wallet("w", "pw", {{stored("token"), value}});
    CliEnvironment env = environment();
    env.stdout_path = cwd(".value");
    expect_dialogue(run_dialogue(env, {"--stdout", "--get", "token"}, opening("w", "pw")), 0);
    EXPECT_EQ(value, read_file(cwd(".value")));
    env = environment();
    write_file(cwd(".input"), "from the pipe");
    env.stdin_path = cwd(".input");
    expect_dialogue(run_dialogue(env, {"--stdin", "--add", "piped"}, opening("w", "pw")), 0);
    EXPECT_EQ((Entries{{stored("token"), value}, {stored("piped"), "from the pipe"}}),
              entries("w", "pw"));
}

}  // namespace
}  // namespace kuvo::test
