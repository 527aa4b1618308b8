#include "cli_fixture.hpp"

#include <fcntl.h>
#include <kuvo/wallet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "test_home.hpp"
#include "with_options.hpp"

namespace kuvo::test {

// The left list is taken by value and extended as a copy, so the caller's list stays as it was and
// even x + x is sound.
std::vector<Turn> operator+(std::vector<Turn> a, const std::vector<Turn> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Ends with the newline after the hidden password, so a test can append with + whatever its
// command prints next.
std::vector<Turn> opening(const std::string &name, const std::string &password) {
    return {Out("enter wallet name: "), Type(name), Out("enter wallet password: "),
            Secret(password), Out("\n")};
}

// Fits only while no wallet of that name exists: the program then asks whether to make one and
// wants the password twice.
std::vector<Turn> creating(const std::string &name, const std::string &password) {
    return {Out("enter wallet name: "),
            Type(name),
            Out("wallet \"" + name + "\" does not exist,do you want to create it?(y/n): "),
            Type("y"),
            Out("enter wallet password: "),
            Secret(password),
            Out("\nre enter wallet password: "),
            Secret(password),
            Out("\n")};
}

// Cleared before a test and not after it, so what an aborted run left behind does no harm either.
void Cli::SetUp() { remove_tree(test_home() + "/.config"); }

std::string Cli::wallet_path(const std::string &name) const {
    return wallet_directory_of(kCliApp) + "/" + name + ".kvw";
}

void Cli::make_wallet(const std::string &name, const std::string &password, const Entries &entries,
                      const wallet_key_derivation *derivation) {
    ASSERT_EQ(WALLET_OK, wallet_create_ex(password.data(), password.size(), name.c_str(), kCliApp,
                                          With().key_derivation(derivation)));
    wallet_handle *handle = nullptr;
    ASSERT_EQ(WALLET_OK,
              wallet_open(&handle, password.data(), password.size(), name.c_str(), kCliApp));
    for (const auto &[k, v] : entries)
        ASSERT_EQ(WALLET_OK, wallet_add_entry(handle, k.data(), k.size(), v.data(), v.size()));
    ASSERT_EQ(WALLET_OK, wallet_close(&handle));
}

// Nothing means that the wallet did not open, for whatever reason; a wallet that opens but is
// empty gives an empty list instead.
std::optional<Entries> Cli::try_entries(const std::string &name, const std::string &password) {
    wallet_handle *handle = nullptr;
    if (wallet_open(&handle, password.data(), password.size(), name.c_str(), kCliApp) != WALLET_OK)
        return std::nullopt;
    Entries out;
    // The iteration starts from a zeroed iterator. Keys and values are copied by their sizes,
    // which keeps NUL bytes, and before the close, after which the handle's memory is not to be
    // used.
    wallet_iterator it{};
    while (wallet_next_entry(handle, &it))
        out.emplace_back(std::string(it.key, it.key_size), std::string(it.value, it.value_size));
    wallet_close(&handle);
    return out;
}

Entries Cli::entries(const std::string &name, const std::string &password) {
    std::optional<Entries> found = try_entries(name, password);
    EXPECT_TRUE(found.has_value()) << "wallet " << name << " does not open";
    // The failure is already recorded; an empty list lets the caller's comparison go on without
    // reading an optional that holds nothing.
    return found.value_or(Entries{});
}

// The "=" belongs to the prefix, so that setting LANG does not overwrite LANGUAGE. Replacing in
// place keeps one entry for the name; two would leave it open which one the program sees.
void set_variable(CliEnvironment &env, const std::string &name, const std::string &value) {
    for (std::string &e : env.environment)
        if (e.starts_with(name + "=")) {
            e = name + "=" + value;
            return;
        }
    env.environment.push_back(name + "=" + value);
}

// Nothing else is inherited, so the settings of whoever runs the tests do not matter. The
// preloaded library and its NSS_WRAPPER files must go along: they tell the program which home
// directory its user has. Variables that are not set are left out.
CliEnvironment Cli::environment() const {
    CliEnvironment env;
    env.binary = KUVO_CLI_BINARY;
    env.working_directory = work.path();
    env.environment = {"TERM=dumb", "LANG=C", "PATH=/usr/bin:/bin"};
    // The sanitizers' settings go along, so that the program under a
    // sanitizer build reports as the tests themselves do.
    for (const char *name : {"LD_PRELOAD", "NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP",
                             "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            env.environment.push_back(std::string(name) + "=" + value);
    return env;
}

Outcome Cli::run(const std::vector<std::string> &arguments, const std::vector<Turn> &turns,
                 long file_size_limit) {
    CliEnvironment env = environment();
    env.file_size_limit = file_size_limit;
    return run_dialogue(env, arguments, turns);
}

std::string Cli::shell_command() const {
    return "cd '" + work.path() + "' && " + program_command();
}

// `env -i` drops the shell's own variables. Each assignment is in single quotes, so a value with
// spaces stays one word, but none may contain a single quote. A wrapper such as "timeout 60"
// stands after the assignments and so runs under them too.
std::string Cli::program_command(const std::vector<std::string> &variables,
                                 const std::string &wrapper) const {
    CliEnvironment env = environment();
    set_variables(env, variables);
    std::string command = "env -i";
    for (const auto &e : env.environment) command += " '" + e + "'";
    return command + " " + (wrapper.empty() ? "" : wrapper + " ") + KUVO_CLI_BINARY;
}

// Splits at the first '=', so a value may hold more of them: "A=b=c" sets A to "b=c". Each string
// must contain one.
void set_variables(CliEnvironment &env, const std::vector<std::string> &variables) {
    for (const std::string &v : variables) {
        size_t equals = v.find('=');
        set_variable(env, v.substr(0, equals), v.substr(equals + 1));
    }
}

// The fault library goes before the libraries already preloaded, so its versions of the calls are
// found first while the others still load. Passed to set_variables(), this entry replaces the
// inherited LD_PRELOAD.
std::vector<std::string> fault_variables(const std::string &calls, const std::string &error, int at,
                                         bool persist, const std::string &marker, long min_bytes) {
    return {"LD_PRELOAD=" + std::string(KUVO_FAULT_LIBRARY) + " " + std::getenv("LD_PRELOAD"),
            "KUVO_FAULT_CALL=" + calls,
            "KUVO_FAULT_AT=" + std::to_string(at),
            "KUVO_FAULT_ERROR=" + error,
            "KUVO_FAULT_PERSIST=" + std::string(persist ? "1" : "0"),
            "KUVO_FAULT_MIN_BYTES=" + std::to_string(min_bytes),
            "KUVO_FAULT_FIRED=" + marker};
}

// Polls for about ten seconds (2000 times 5 ms). A marker that exists but is empty is not written
// yet, so the wait goes on. Callers must check for 0 before sending a signal: kill() with 0
// reaches the caller's own process group.
pid_t wait_for_marker(const std::string &marker) {
    for (int i = 0; i < 2000; ++i) {
        if (file_exists(marker) && !read_file(marker).empty())
            return static_cast<pid_t>(std::atol(read_file(marker).c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

Cli::Batch Cli::run_batch(const std::vector<std::string> &arguments, const std::string &input,
                          const std::optional<std::string> &descriptor_3,
                          const std::vector<std::string> &variables) {
    write_file(work / ".input", input);
    CliEnvironment env = environment();
    set_variables(env, variables);
    pid_t child = ::fork();
    // The new session has no controlling terminal, so the program cannot ask for anything at
    // /dev/tty and must take what the arguments and files give it.
    if (child == 0) {
        ::setsid();
        // _exit skips the exit handlers and buffered output copied from the test process, which
        // would otherwise run or appear twice.
        if (::chdir(work.path().c_str()) != 0) _exit(126);
        int in = ::open(".input", O_RDONLY);
        int out = ::open(".output", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errors = ::open(".errors", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(errors, 2);
        // The text is written before the program starts to read, so it must fit into the pipe's
        // buffer or the write would block. Closing the write end lets the reader see the end of
        // the input.
        if (descriptor_3) {
            int ends[2];
            if (::pipe(ends) != 0) _exit(126);
            if (::write(ends[1], descriptor_3->data(), descriptor_3->size()) < 0) _exit(126);
            ::close(ends[1]);
            ::dup2(ends[0], 3);
        }
        // Drops the originals of the duplicated descriptors and what the test process had open, so
        // the program starts with its standard streams and, if given, descriptor 3.
        for (int fd = descriptor_3 ? 4 : 3; fd < 64; ++fd) ::close(fd);
        exec_program(env, arguments);
    }
    int raw = 0;
    ::waitpid(child, &raw, 0);
    Batch batch;
    // A program ended by a signal gives -1, which no exit status can equal.
    batch.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    batch.output = read_file(work / ".output");
    batch.errors = read_file(work / ".errors");
    // Removed after they are read, so a test that lists its directory finds only its own files.
    for (const char *name : {".input", ".output", ".errors"}) ::unlink((work / name).c_str());
    return batch;
}

const std::string &Cli::help_text() {
    if (help_.empty()) help_ = run_batch({"--help"}).output;
    return help_;
}

std::string Cli::refusal(const std::string &reason) {
    return help_text() + "kuvo_wallet-cli: " + reason + "\n";
}

void Cli::expect_refused(const Batch &batch, const std::string &reason) {
    EXPECT_EQ("", batch.output);
    EXPECT_EQ(1, batch.status);
    const std::string &help = help_text();
    ASSERT_EQ(0u, batch.errors.rfind(help, 0)) << "no help first on standard error:\n"
                                               << batch.errors;
    const std::string last = batch.errors.substr(help.size());
    if (!reason.empty()) {
        EXPECT_EQ("kuvo_wallet-cli: " + reason + "\n", last);
        return;
    }
    EXPECT_EQ(0u, last.rfind("kuvo_wallet-cli: ", 0)) << last;
    EXPECT_EQ(last.size() - 1, last.find('\n')) << last;
}

// Overriding hides the base version, so it is called explicitly; without it, wallets of an earlier
// test would remain.
void ScriptedCli::SetUp() {
    Cli::SetUp();
    write_file(cwd("pw"), "pw\n", 0600);
}

// The common options go in front: {"--check"} becomes --wallet w --password-file pw --check. A
// test changes the password by rewriting the file "pw".
Cli::Batch ScriptedCli::batch(std::vector<std::string> arguments, const std::string &input) {
    arguments.insert(arguments.begin(), {"--wallet", "w", "--password-file", "pw"});
    return run_batch(arguments, input);
}

Cli::Batch ScriptedCli::batch_in(const std::string &directory,
                                 const std::vector<std::string> &arguments,
                                 const std::vector<std::string> &variables,
                                 const std::string &before) {
    std::string line = "cd '" + directory + "' && " + before + " && " + program_command(variables) +
                       " --wallet w --password-file '" + cwd("pw") + "'";
    for (const std::string &a : arguments) line += " '" + a + "'";
    line += " >'" + cwd(".out") + "' 2>'" + cwd(".err") + "'; echo $?";
    Batch b;
    b.status = std::stoi(run_shell(line, true));
    b.output = read_file(cwd(".out"));
    b.errors = read_file(cwd(".err"));
    return b;
}

// The checks do not stop at the first failure, so one report shows the transcript, the status and
// the state of the terminal together. The timeout comes first, as it explains the mismatches after
// it.
void expect_dialogue(const Outcome &outcome, int exit_status) {
    EXPECT_FALSE(outcome.timed_out) << "the program stopped answering; it showed:\n"
                                    << outcome.transcript;
    EXPECT_EQ(outcome.expected, outcome.transcript);
    EXPECT_EQ(exit_status, outcome.exit_status);
    EXPECT_TRUE(outcome.echo_on_afterwards) << "the terminal was left without echo";
}

}  // namespace kuvo::test
