// One line on standard error that says how far long work has come, for a
// user watching a terminal: what is being done, the amount done and the
// total in human units, the rate and the time left. Nothing is drawn before
// the work has run for about a second, nor when standard error is no
// terminal; the line is erased when the work ends, and before any message
// or prompt (console.cpp), so that it never mixes with one.
#pragma once

#include <kuvo/wallet.h>

#include <chrono>
#include <cstdint>
#include <string>

class ProgressLine {
public:
    enum class Unit { kBytes, kFiles };

    ProgressLine(std::string what, Unit unit);
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // `done` of `total` (0: not known). The first call is where the work
    // begins: its second of quiet and its rate count from there.
    void show(uint64_t done, uint64_t total);

    // For the engine's callbacks: `line` is a ProgressLine. Never cancels.
    static int told(uint64_t done, uint64_t total, void *line);

private:
    using Clock = std::chrono::steady_clock;

    std::string text(uint64_t done, uint64_t total, double seconds) const;

    std::string what_;
    Unit unit_;
    bool terminal_;
    bool begun_ = false;
    Clock::time_point began_{};
    uint64_t done_at_start_ = 0;
    Clock::time_point drawn_{};
};

// The line of what the engine tells of its work on the open wallet: the
// handle is given HandleProgress::told once, when it is opened, and each
// piece of work on it (the opening, an entry read from a descriptor, the
// save) shows its own line while a HandleProgress of it lives. Work that
// none is shown for draws nothing.
class HandleProgress {
public:
    explicit HandleProgress(std::string what);
    ~HandleProgress();
    HandleProgress(const HandleProgress &) = delete;
    HandleProgress &operator=(const HandleProgress &) = delete;

    // For the options of the opening. Never cancels.
    static int told(uint64_t done, uint64_t total, void *unused);

private:
    ProgressLine line_;
    HandleProgress *outer_;  // shown again once this one ends
};

// What a hardened key's derivation shows on a terminal, for the engine's
// wallet_options.derivation_progress: first, when it asks for more passes
// or more memory than the program's own parameters, what it asks for
// ("deriving the key: 64 passes over 2.0 GiB"), so that a wait of minutes
// on a small file is explained; then a progress line of the memory passed
// over, drawn once it has lasted a second. Never cancels.
int show_derivation(const wallet_key_derivation *derivation, uint64_t done, uint64_t total,
                    void *unused);

// Erases the progress line if one is drawn (before a message or a prompt).
void erase_progress_line();
// The same from a signal handler (async-signal-safe), as the program ends.
void erase_progress_line_at_signal();
