// The progress line of long work, on a real pseudo-terminal: drawn once the
// work has run for a second, at the start of a line of its own, erased
// before anything else is shown and at the end; never written when
// standard error is a file or a pipe. The work is made long by the fault
// library, which holds one large read or write for a while, not by large
// files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kuvo/wallet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "cli_fixture.hpp"
#include "wallet_fixture.hpp"
#include "with_options.hpp"

namespace kuvo::test {
namespace {

constexpr char kErase[] = "\033[K";  // to the end of the line

// A transcript taken apart: the progress lines drawn, and everything else
// as it reads once they are gone. `mixed` says where a line was drawn
// anywhere but at the start of a line, or other text followed one that was
// not erased first.
struct Taken {
    std::vector<std::string> drawn;
    std::string rest;
    std::string mixed;
    bool left_on_screen = false;
};

Taken take_apart(const std::string &transcript) {
    Taken taken;
    bool at_line_start = true, line_up = false;
    for (size_t at = 0; at < transcript.size();) {
        size_t end = transcript.find(kErase, at);
        if (transcript[at] == '\r' && end != std::string::npos &&
            transcript.find_first_of("\r\n", at + 1) >= end) {
            std::string line = transcript.substr(at + 1, end - at - 1);
            if (!line.empty()) {
                if (!at_line_start && !line_up)
                    taken.mixed += "drawn after \"" + taken.rest + "\"; ";
                taken.drawn.push_back(line);
            }
            line_up = !line.empty();
            at = end + sizeof kErase - 1;
            continue;
        }
        if (line_up) taken.mixed += "text over the line at \"" + transcript.substr(at, 20) + "\"; ";
        line_up = false;
        at_line_start = transcript[at] == '\n';
        taken.rest += transcript[at++];
    }
    taken.left_on_screen = line_up;
    return taken;
}

// What a line says: what is done, the amount done, the total if known, the
// rate, the time left while some is.
const std::regex kLineForm(
    "[a-z]+( [^:]+)?: [0-9.]+ (B|KiB|MiB|GiB|files)( of [0-9.]+ (B|KiB|MiB|GiB|files))?, "
    "[0-9.]+ (B|KiB|MiB|GiB|files)/s(, [0-9]+ (s|min [0-9]+ s) left)?");

struct Row {
    const char *name;
    std::vector<std::string> arguments;  // after --wallet w --password-file pw, unless asked
    bool asks_for_the_wallet;            // the dialogue opens it on the terminal
    const char *held_call;               // the fault library's name of the call held
    int held_at;                         // which of those calls, counted from 1
    long least_bytes;                    // counting only those of this many bytes or more
    std::string what;                    // how the line begins
    std::string shown;                   // the other output, on the terminal after the dialogue
    int status;
    std::string standard_input{};   // a file in the working directory, if not empty
    std::string standard_output{};  // the same
};

class Progress : public ScriptedCli {
protected:
    void SetUp() override {
        ScriptedCli::SetUp();
        // Files big enough that a held read or write can be picked out by
        // its size, small enough to cost nothing.
        make_wallet("w", "pw", {});
        write_file(cwd("big.bin"), std::string(1 << 20, 'x'));
        write_file(cwd("mid.bin"), std::string(3000000, 'm'));
        ASSERT_EQ(0, ::mkdir(cwd("dir").c_str(), 0755));
        for (const char *name : {"d1", "d2", "d3", "d4"}) write_file(cwd("dir/") + name, name);
        // Larger than what the folder's readers read ahead: the save reads
        // it as it writes, by a read that can be picked out by its size.
        write_file(cwd("dir/d5"), std::string(1 << 20, 'd'));
        ASSERT_EQ(0, run_batch({"--password-file", "pw", "--encrypt", "mid.bin", "sealed"}).status);
    }

    static std::vector<std::string> held(const Row &row, const std::string &marker) {
        std::vector<std::string> variables = fault_variables(row.held_call, "PAUSE", row.held_at,
                                                             false, marker, row.least_bytes);
        variables.push_back("KUVO_FAULT_PAUSE_MS=1300");
        return variables;
    }

    static std::vector<std::string> scripted(const Row &row) {
        std::vector<std::string> arguments = row.arguments;
        if (row.arguments[0] == "--encrypt" || row.arguments[0] == "--decrypt")
            arguments.insert(arguments.begin(), {"--password-file", "pw"});
        else arguments.insert(arguments.begin(), {"--wallet", "w", "--password-file", "pw"});
        return arguments;
    }

    // Standard error into a pipe, the rest as run_batch has it.
    Batch run_into_pipe(const std::vector<std::string> &arguments,
                        const std::vector<std::string> &variables, const std::string &input) {
        CliEnvironment env = environment();
        set_variables(env, variables);
        int ends[2];
        if (::pipe(ends) != 0) return {};
        pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            if (::chdir(work.path().c_str()) != 0) _exit(126);
            int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
            int out = ::open(".output", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(ends[1], 2);
            for (int fd = 3; fd < 64; ++fd) ::close(fd);
            exec_program(env, arguments);
        }
        ::close(ends[1]);
        Batch result;
        char buffer[4096];
        for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            result.errors.append(buffer, static_cast<size_t>(got));
        ::close(ends[0]);
        int raw = 0;
        ::waitpid(child, &raw, 0);
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.output = read_file(cwd(".output"));
        return result;
    }

    // Puts the wallet and the working directory back as SetUp left them.
    void tidy() {
        for (const char *name : {"a", "b", "c", "opened", "out", ".fired"})
            ::unlink(cwd(name).c_str());
        ASSERT_EQ(WALLET_OK, wallet_remove("w", kCliApp));
        make_wallet("w", "pw",
                    {{stored("a"), std::string(300000, 'a')},
                     {stored("b"), std::string(300000, 'b')},
                     {stored("c"), "c"}});
    }
};

const Row kRows[] = {
    // A change is made by the save, which reads the value as it writes.
    {"--add of a file", {"--add", "big.bin"}, true, "read", 1, 1 << 20, "saving wallet", "", 0},
    {"--add-all",
     {"--add-all", "dir", "--replace"},
     false,
     "read",
     1,
     1 << 20,
     "saving wallet",
     "",
     0},
    // Standard input that is a file is read as the save writes, as a file
    // is (a pipe is held first, under a line of its own).
    {"--stdin",
     {"--add", "in", "--stdin"},
     false,
     "read",
     1,
     1 << 20,
     "saving wallet",
     "",
     0,
     "big.bin"},
    {"--stdout",
     {"--get", "a", "--stdout"},
     false,
     "write",
     1,
     300000,
     "writing a",
     "",
     0,
     "",
     "out"},
    // A message after a line was drawn: the line goes first.
    {"--get-all",
     {"--get-all"},
     true,
     "write",
     1,
     300000,
     "getting files",
     "path ./\"b\" already occupied\n",
     0},
    // The old wallet is read as the new one is written.
    {"reading the old wallet",
     {"--rename", "c", "d"},
     true,
     "read",
     1,
     500000,
     "saving wallet",
     "",
     0},
    // The listing after the line: --list reads the file without opening it.
    {"--list", {"--list"}, true, "read", 1, 500000, "reading wallet", "a\nb\nc\n", 0},
    {"saving", {"--delete", "c"}, false, "write", 1, 500000, "saving wallet", "", 0},
    {"--encrypt",
     {"--encrypt", "mid.bin", "out"},
     false,
     "read",
     2,
     500000,
     "encrypting mid.bin",
     "",
     0},
    {"--decrypt",
     {"--decrypt", "sealed", "opened"},
     false,
     "read",
     2,
     500000,
     "decrypting sealed",
     "",
     0},
};

TEST_F(Progress, DrawnOnTheTerminalThenErased) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        tidy();
        if (row.arguments[0] == "--get-all") write_file(cwd("b"), "taken");
        CliEnvironment env = environment();
        set_variables(env, held(row, cwd(".fired")));
        if (!row.standard_input.empty()) env.stdin_path = cwd(row.standard_input);
        if (!row.standard_output.empty()) env.stdout_path = cwd(row.standard_output);
        std::vector<Turn> turns;
        if (row.asks_for_the_wallet) turns = opening("w", "pw");
        Outcome outcome = run_dialogue(env, row.asks_for_the_wallet ? row.arguments : scripted(row),
                                       turns);
        EXPECT_TRUE(file_exists(cwd(".fired"))) << "the call was never held";
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(row.status, outcome.exit_status);
        Taken taken = take_apart(outcome.transcript);
        EXPECT_EQ(outcome.expected + row.shown, taken.rest);
        EXPECT_EQ("", taken.mixed);
        EXPECT_FALSE(taken.left_on_screen) << "the last line was not erased";
        ASSERT_FALSE(taken.drawn.empty()) << outcome.transcript;
        for (const std::string &line : taken.drawn) {
            EXPECT_TRUE(line.starts_with(row.what + ": ")) << line;
            EXPECT_TRUE(std::regex_match(line, kLineForm)) << line;
        }
    }
}

// A listing longer than standard output's buffer leaves in several writes
// while the line is drawn: the line goes before the first name, not under
// it, and the last erase must not take a name's first half with it.
TEST_F(Progress, ErasedBeforeALongListing) {
    Entries many;
    std::string listing;
    for (int i = 0; i < 4000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "name_number_%04d.txt", i);
        many.emplace_back(stored(name), "");
        listing += std::string(name) + "\n";
    }
    ASSERT_EQ(WALLET_OK, wallet_remove("w", kCliApp));
    make_wallet("w", "pw", many);
    CliEnvironment env = environment();
    const Row row{"--list", {"--list"}, false, "read", 1, 100000, "reading wallet", listing, 0};
    set_variables(env, held(row, cwd(".fired")));
    Outcome outcome = run_dialogue(env, scripted(row), {});
    EXPECT_TRUE(file_exists(cwd(".fired"))) << "the call was never held";
    EXPECT_EQ(0, outcome.exit_status);
    Taken taken = take_apart(outcome.transcript);
    EXPECT_FALSE(taken.drawn.empty());
    EXPECT_EQ("", taken.mixed);
    EXPECT_EQ(outcome.expected + listing, taken.rest);
}

// --stdout onto the terminal itself: a line drawn between the value's
// parts would read as part of the value, so none is drawn.
TEST_F(Progress, NoneAmidAValueOnTheTerminal) {
    tidy();
    CliEnvironment env = environment();
    const Row row{"--stdout",  {"--get", "a", "--stdout"}, false, "write", 1, 300000,
                  "writing a", std::string(300000, 'a'),   0};
    set_variables(env, held(row, cwd(".fired")));
    Outcome outcome = run_dialogue(env, scripted(row), {});
    EXPECT_TRUE(file_exists(cwd(".fired"))) << "the call was never held";
    EXPECT_EQ(0, outcome.exit_status);
    Taken taken = take_apart(outcome.transcript);
    EXPECT_TRUE(taken.drawn.empty()) << taken.drawn.front();
    EXPECT_EQ("", taken.mixed);
    EXPECT_EQ(outcome.expected + row.shown, taken.rest);
}

// The same long runs with standard error a file or a pipe (each row one
// of them): the messages as ever, and no line, not even an erasing one.
TEST_F(Progress, NeverIntoAFileOrAPipe) {
    bool into_pipe = false;
    for (const Row &row : kRows) {
        into_pipe = !into_pipe;
        SCOPED_TRACE(std::string(row.name) + (into_pipe ? " into a pipe" : " into a file"));
        tidy();
        if (row.arguments[0] == "--get-all") write_file(cwd("b"), "taken");
        std::string input = row.standard_input.empty() ? "" : read_file(cwd(row.standard_input));
        Batch result = into_pipe ? run_into_pipe(scripted(row), held(row, cwd(".fired")),
                                                 row.standard_input)
                                 : run_batch(scripted(row), input, std::nullopt,
                                             held(row, cwd(".fired")));
        EXPECT_TRUE(file_exists(cwd(".fired"))) << "the call was never held";
        EXPECT_EQ(row.status, result.status);
        EXPECT_EQ(std::string::npos, result.errors.find_first_of("\r\033")) << result.errors;
        // A listing on standard output, a message on standard error.
        if (row.standard_output.empty()) {
            EXPECT_EQ(row.shown, result.output + result.errors);
        } else {
            EXPECT_EQ(row.shown, result.errors);
        }
    }
}

// A hardened key whose derivation asks for more than the program's own
// parameters (3 passes over 256 MiB) is announced on the terminal before
// it starts, by every command that derives it: a wait of minutes must not
// look like a hang. A key of no more than the program's own is not, and
// neither is anything written into a file or a pipe.
class Derivation : public ScriptedCli {
protected:
    // The wallet "w" and the encrypted file "sealed", their key blocks
    // naming `derivation`. They are made with a cheap key and their blocks
    // changed afterwards, which only changes the key their passwords give:
    // every command derives it as asked, then finds the password wrong.
    void make_files(const wallet_key_derivation &derivation) {
        wallet_remove("w", kCliApp);
        make_wallet("w", "pw", {{stored("a"), "alpha"}}, &kCheapArgon2id);
        write_file(cwd("plain"), "plain");
        ::unlink(cwd("sealed").c_str());
        ASSERT_EQ(WALLET_OK,
                  wallet_encrypt_file_ex("pw", 2, cwd("plain").c_str(), cwd("sealed").c_str(),
                                         With().key_derivation(&kCheapArgon2id)));
        for (const std::string &path : {wallet_path("w"), cwd("sealed")}) {
            std::string file = read_file(path);
            // Passes, memory and lanes lie 60 bytes from the end.
            file.replace(file.size() - 60, 12,
                         le(derivation.passes, 4) + le(derivation.memory_kib, 4) +
                             le(derivation.lanes, 4));
            write_file(path, file, 0600);
        }
    }
    struct Command {
        std::vector<std::string> arguments;
        std::string refusal;
    };
    static std::vector<Command> commands() {
        const std::string wallet = "wrong password,failed to open wallet\n";
        return {{{"--wallet", "w", "--password-file", "pw", "--list"}, wallet},
                {{"--wallet", "w", "--password-file", "pw", "--get", "a", "--stdout"}, wallet},
                {{"--wallet", "w", "--password-file", "pw", "--rename", "a", "b"}, wallet},
                {{"--password-file", "pw", "--decrypt", "sealed", "opened"},
                 "wrong password,failed to decrypt file\n"}};
    }
};

TEST_F(Derivation, MoreThanTheProgramsOwnIsAnnounced) {
    const struct {
        wallet_key_derivation derivation;
        std::string notice;
    } cases[] = {
        {{WALLET_KEY_DERIVATION_ARGON2ID, 8, 64, 1}, "deriving the key: 8 passes over 64.0 KiB\n"},
        {{WALLET_KEY_DERIVATION_ARGON2ID, 1, WALLET_ARGON2ID_MEMORY_KIB + 64, 4},
         "deriving the key: 1 pass over 256.1 MiB\n"},
        {{WALLET_KEY_DERIVATION_ARGON2ID, 3, 64, 1}, ""},
        {{WALLET_KEY_DERIVATION_ARGON2ID, 1, 128, 16}, ""},
    };
    for (const auto &c : cases) {
        make_files(c.derivation);
        for (const Command &command : commands()) {
            SCOPED_TRACE(c.notice + command.arguments.back());
            Outcome outcome = run_dialogue(environment(), command.arguments, {});
            EXPECT_FALSE(outcome.timed_out);
            EXPECT_EQ(1, outcome.exit_status);
            EXPECT_EQ(c.notice + command.refusal, take_apart(outcome.transcript).rest);
            Batch batch = run_batch(command.arguments);
            EXPECT_EQ(1, batch.status);
            EXPECT_EQ(command.refusal, batch.output + batch.errors);
        }
    }
}

// A derivation that lasts longer than a second draws the progress line of
// the memory passed over, erased before the next message. The program is
// stopped for a while once the notice is shown: the derivation then lasts
// that long whatever the machine's speed.
TEST_F(Derivation, ALongDerivationDrawsTheLine) {
    make_files({WALLET_KEY_DERIVATION_ARGON2ID, 32, 16 << 10, 1});
    const std::string notice = "deriving the key: 32 passes over 16.0 MiB\n";
    for (const Command &command : {commands()[0], commands()[3]}) {
        SCOPED_TRACE(command.arguments.back());
        Outcome outcome = run_dialogue(environment(), command.arguments,
                                       {Out(notice),
                                        Call([](pid_t program) { ::kill(program, SIGSTOP); }),
                                        Pause(std::chrono::milliseconds(1200)),
                                        Call([](pid_t program) { ::kill(program, SIGCONT); }),
                                        Out(command.refusal)});
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(1, outcome.exit_status) << outcome.transcript;
        Taken taken = take_apart(outcome.transcript);
        EXPECT_EQ(notice + command.refusal, taken.rest);
        EXPECT_EQ("", taken.mixed);
        EXPECT_FALSE(taken.left_on_screen) << "the last line was not erased";
        ASSERT_FALSE(taken.drawn.empty()) << outcome.transcript;
        for (const std::string &line : taken.drawn) {
            EXPECT_TRUE(line.starts_with("deriving the key: ")) << line;
            EXPECT_TRUE(std::regex_match(line, kLineForm)) << line;
        }
    }
}

// Ctrl-C still ends the program in the middle of a long derivation (the
// one of the issue: 64 passes over 2 GiB, 1 min 41 s and 2.1 GB for a
// file of a few bytes and a wrong password).
TEST_F(Derivation, CtrlCEndsALongDerivation) {
    make_files({WALLET_KEY_DERIVATION_ARGON2ID, 64, 2u << 20, 1});
    Outcome outcome = run_dialogue(environment(), commands()[0].arguments,
                                   {Out("deriving the key: 64 passes over 2.0 GiB\n"), CtrlC()});
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(SIGINT, outcome.signal) << outcome.transcript;
}

}  // namespace
}  // namespace kuvo::test
