// Runs the program against the test home with wallets prepared and checked
// through the engine.
#pragma once

#include <gtest/gtest.h>
#include <kuvo/wallet.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pty_session.hpp"
#include "temp_dir.hpp"

namespace kuvo::test {

inline constexpr char kCliApp[] = "kuvo_wallet-cli";
using Entries = std::vector<std::pair<std::string, std::string>>;

// File names as the program stores them: with their terminating NUL.
inline std::string stored(const std::string &name) { return name + std::string(1, '\0'); }

// A hardened key as cheap as Argon2id gets (1 pass, 64 KiB, 1 lane), for
// tests where the derivation's cost is not the point.
inline constexpr wallet_key_derivation kCheapArgon2id = {WALLET_KEY_DERIVATION_ARGON2ID, 1, 64, 1};

std::vector<Turn> opening(const std::string &name, const std::string &password);
std::vector<Turn> creating(const std::string &name, const std::string &password);
std::vector<Turn> operator+(std::vector<Turn> a, const std::vector<Turn> &b);

class Cli : public ::testing::Test {
protected:
    void SetUp() override;
    std::string wallet_path(const std::string &name) const;
    // A wallet made through the engine, its key derived as `derivation`
    // says (NULL: the format's own).
    void make_wallet(const std::string &name, const std::string &password, const Entries &entries,
                     const wallet_key_derivation *derivation = nullptr);
    Entries entries(const std::string &name, const std::string &password);
    // The entries, or nothing if the wallet does not open.
    std::optional<Entries> try_entries(const std::string &name, const std::string &password);
    CliEnvironment environment() const;
    Outcome run(const std::vector<std::string> &arguments, const std::vector<Turn> &turns,
                long file_size_limit = -1);
    // A shell command line that runs the program in the working directory
    // with the test environment and nothing else; arguments follow.
    std::string shell_command() const;
    // The same without changing directory, with `variables` (NAME=value)
    // added to or replacing the test environment's, and `wrapper` (a
    // program and its arguments) in front of the program.
    std::string program_command(const std::vector<std::string> &variables = {},
                                const std::string &wrapper = "") const;
    // Runs with no controlling terminal at all (a session of its own):
    // standard input from `input`, standard output and standard error into
    // files, and, when `descriptor_3` is given, descriptor 3 the read end of
    // a pipe that carries it; `variables` (NAME=value) are added to the
    // environment.
    struct Batch {
        std::string output;
        std::string errors;
        int status = -1;
    };
    Batch run_batch(const std::vector<std::string> &arguments, const std::string &input = "",
                    const std::optional<std::string> &descriptor_3 = std::nullopt,
                    const std::vector<std::string> &variables = {});
    std::string cwd(const std::string &name) const { return work / name; }
    // Expects a refused command line: nothing on standard output; on
    // standard error the help and then, as the last line, the reason
    // (any reason, when `reason` is empty); status 1.
    void expect_refused(const Batch &batch, const std::string &reason = "");
    // What a refused command line writes to standard error.
    std::string refusal(const std::string &reason);

    TempDir work;

private:
    const std::string &help_text();  // as --help prints it
    std::string help_;
};

// Scripted runs of the wallet "w", whose password "pw" is in the file ./pw.
class ScriptedCli : public Cli {
protected:
    void SetUp() override;
    // Runs with --wallet w --password-file pw in front of `arguments`.
    Batch batch(std::vector<std::string> arguments, const std::string &input = "");
    // The same with the working directory `directory`, `variables` added
    // to the program's environment, after the shell command `before` (a
    // limit, say) if given.
    Batch batch_in(const std::string &directory, const std::vector<std::string> &arguments,
                   const std::vector<std::string> &variables = {},
                   const std::string &before = "true");
    std::string help() { return run_batch({"--help"}).output; }
};

// Sets NAME=value in the program's environment, replacing an earlier value.
void set_variable(CliEnvironment &env, const std::string &name, const std::string &value);
// The same for each of `variables`, given as NAME=value.
void set_variables(CliEnvironment &env, const std::vector<std::string> &variables);

// The variables (NAME=value) that make the program's `at`-th call of the
// kinds in `calls` (the fault library's names, joined by commas) fail with
// `error`, once or from then on, counting only reads and writes of at
// least `min_bytes`; the first time it fires, the program writes its
// process id into `marker`.
std::vector<std::string> fault_variables(const std::string &calls, const std::string &error, int at,
                                         bool persist, const std::string &marker,
                                         long min_bytes = 0);

// The process id a fault wrote into `marker`, waiting up to 10 s for it;
// 0 if it never came.
pid_t wait_for_marker(const std::string &marker);

// Compares what the terminal showed, and the exit status.
void expect_dialogue(const Outcome &outcome, int exit_status);

}  // namespace kuvo::test
