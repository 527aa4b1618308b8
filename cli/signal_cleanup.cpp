#include "signal_cleanup.hpp"

#include <signal.h>

#include <atomic>

#include <kuvo/wallet.h>

#include "live_temporaries.hpp"
#include "progress.hpp"

std::vector<int> terminating_signals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,   SIGTRAP,   SIGABRT,
                                SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,  SIGUSR2,   SIGPIPE,
                                SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,  SIGVTALRM, SIGPROF,
                                SIGIO,   SIGPWR,  SIGSYS,  SIGSTKFLT};
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
    return signals;
}

namespace {

// A signal handler can reach nothing but static data: what it restores
// lives here.
struct sigaction previous_actions[NSIG];
termios echo_attributes;
int echo_terminal = -1;
std::atomic<bool> echo_off{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the handler must never wait");

// Only async-signal-safe calls: the signal may have come in the middle of
// anything, on any of the program's threads.
void clean_up_and_end(int signal_number) {
    kuvo::remove_live_temporaries();
    wallet_remove_temporary_files();  // the engine's, where it has a copy of its own
    erase_progress_line_at_signal();
    if (echo_off.load()) tcsetattr(echo_terminal, TCSAFLUSH, &echo_attributes);
    // As it would have been without this handler (the default action): the
    // signal, blocked until the handler returns, then ends the program.
    sigaction(signal_number, &previous_actions[signal_number], nullptr);
    raise(signal_number);
}

}  // namespace

void clean_up_on_terminating_signals() {
    const std::vector<int> signals = terminating_signals();
    struct sigaction action {};
    action.sa_handler = clean_up_and_end;
    // One cleanup at a time: other signals wait until this one has ended
    // the program.
    sigemptyset(&action.sa_mask);
    for (int number : signals) sigaddset(&action.sa_mask, number);
    for (int number : signals) {
        sigaction(number, nullptr, &previous_actions[number]);
        if (previous_actions[number].sa_handler != SIG_IGN) sigaction(number, &action, nullptr);
    }
}

EchoRestoredOnSignal::EchoRestoredOnSignal(int terminal, const termios &attributes) {
    echo_attributes = attributes;
    echo_terminal = terminal;
    echo_off.store(true);
}

EchoRestoredOnSignal::~EchoRestoredOnSignal() { echo_off.store(false); }
