// Runs the real kuvo_wallet-cli on a pseudo-terminal and plays the user: it
// waits for each prompt before typing the answer, as a person would, so that
// passwords are typed only once echo is off.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kuvo::test {

// One turn of the dialogue: text the program prints, or text the user types
// (shown by the terminal's echo unless `secret`).
struct Turn {
    enum Kind { kOutput, kTyped, kSecret, kInterrupt } kind;
    std::string text;
};
inline Turn Out(std::string text) { return {Turn::kOutput, std::move(text)}; }
inline Turn Type(std::string line) { return {Turn::kTyped, std::move(line) + "\n"}; }
inline Turn Secret(std::string line) { return {Turn::kSecret, std::move(line) + "\n"}; }
inline Turn CtrlC() { return {Turn::kInterrupt, "\x03"}; }

struct Outcome {
    std::string transcript;  // everything the terminal showed
    std::string expected;    // what it should have shown
    int exit_status = -1;    // -1 if killed by a signal
    int signal = 0;
    bool echo_on_afterwards = false;
    bool timed_out = false;
    std::chrono::microseconds after_last_turn{0};  // from the last answer to the exit
};

struct CliEnvironment {
    std::string binary;
    std::string working_directory;
    std::vector<std::string> environment;  // NAME=value
    long file_size_limit = -1;              // RLIMIT_FSIZE for the program, SIGXFSZ ignored
    // When >= 0: SIGKILL the program this long after the last turn was typed.
    std::chrono::microseconds kill_after{-1};
};

Outcome run_dialogue(const CliEnvironment &env, const std::vector<std::string> &arguments,
                     const std::vector<Turn> &turns);

}  // namespace kuvo::test
