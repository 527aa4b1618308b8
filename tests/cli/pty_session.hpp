// Runs the real kuvo_wallet-cli on a pseudo-terminal and plays the user: it
// waits for each prompt before typing the answer, as a person would, so that
// passwords are typed only once echo is off.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kuvo::test {

// One turn of the dialogue: text the program prints, text the user types
// (shown by the terminal's echo unless `secret`), a control key, a signal
// sent to the program, a pause, or a check of the waiting program. Every
// turn but the first waits until the program has shown all expected so far.
struct Turn {
    enum Kind { kOutput, kTyped, kSecret, kInterrupt, kSignal, kPause, kCall } kind = kOutput;
    std::string text;
    int signal = 0;
    std::chrono::milliseconds pause{0};
    std::function<void(pid_t)> call;
};
inline Turn make_turn(Turn::Kind kind, std::string text) {
    Turn turn;
    turn.kind = kind;
    turn.text = std::move(text);
    return turn;
}
inline Turn Out(std::string text) { return make_turn(Turn::kOutput, std::move(text)); }
inline Turn Type(std::string line) { return make_turn(Turn::kTyped, std::move(line) + "\n"); }
inline Turn Secret(std::string line) { return make_turn(Turn::kSecret, std::move(line) + "\n"); }
// Keys pressed without Enter; the dialogue expects no echo of them.
inline Turn Keys(std::string keys) { return make_turn(Turn::kInterrupt, std::move(keys)); }
inline Turn CtrlC() { return Keys("\x03"); }
inline Turn CtrlD() { return Keys("\x04"); }
inline Turn Signal(int number) {
    Turn turn = make_turn(Turn::kSignal, "");
    turn.signal = number;
    return turn;
}
// Lets the program run on for a while; what it prints meanwhile must then
// match what the dialogue expects next.
inline Turn Pause(std::chrono::milliseconds length) {
    Turn turn = make_turn(Turn::kPause, "");
    turn.pause = length;
    return turn;
}
inline Turn Call(std::function<void(pid_t)> call) {
    Turn turn = make_turn(Turn::kCall, "");
    turn.call = std::move(call);
    return turn;
}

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
    long file_size_limit = -1;             // RLIMIT_FSIZE for the program, SIGXFSZ ignored
    // When >= 0: SIGKILL the program this long after the last turn was typed.
    std::chrono::microseconds kill_after{-1};
    uid_t run_as = static_cast<uid_t>(-1);  // the user to run the program as
    std::vector<int> ignored_signals;       // ignored when the program starts
    // When not empty: standard output into this file, standard input from
    // it, instead of the terminal (which stays the controlling terminal).
    std::string stdout_path;
    std::string stdin_path;
};

// Replaces the calling (forked) process with env's program and arguments,
// in env's environment; exits with 127 if that fails.
[[noreturn]] void exec_program(const CliEnvironment &env,
                               const std::vector<std::string> &arguments);

Outcome run_dialogue(const CliEnvironment &env, const std::vector<std::string> &arguments,
                     const std::vector<Turn> &turns);

}  // namespace kuvo::test
