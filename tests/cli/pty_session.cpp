/*
 * Runs a program on a pseudo-terminal, plays a scripted dialogue with it and reports what the
 * terminal showed and how the program ended. After the fork, the child takes the slave side as its
 * controlling terminal, applies the requested limits, redirections and user, and execs; the parent
 * works through the turns on the master side. Expected text accumulates turn by turn, and each
 * turn that acts first waits until the transcript ends with it. Both normal and broken dialogues
 * then pass through one ending that reaps the child before filling in the outcome.
 */
#include "pty_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "posix_file.hpp"

namespace kuvo::test {
namespace {

// One budget for the whole dialogue and the wait for the exit, not for each turn.
constexpr auto kPatience = std::chrono::seconds(20);

struct Child {
    pid_t pid = -1;
    int status = 0;
    bool exited = false;

    bool poll_exit() {
        if (exited) return true;
        // With WNOHANG this returns 0 while the child runs. Once it has returned the pid, the
        // child is reaped and its number may be reused, so `exited` stays set and keeps later
        // calls from waiting again.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) exited = true;
        return exited;
    }
};

void read_available(int master, std::string &transcript, int timeout_ms) {
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        transcript.append(buffer, static_cast<size_t>(n));
        // Only the first poll waits; the later ones just drain what is already there.
        timeout_ms = 0;
    }
}

// The program starts as from a fresh login shell, whatever this test runs
// under: a background job or nohup ignores SIGINT and SIGQUIT, and those
// dispositions and a blocked mask would otherwise pass on to it.
void reset_signals() {
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP) ::signal(number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void exec_child(const CliEnvironment &env, const std::vector<std::string> &arguments) {
    reset_signals();
    termios attributes;
    // Must come before the redirections below, while descriptor 0 is still the terminal.
    tcgetattr(STDIN_FILENO, &attributes);
    attributes.c_oflag &= ~static_cast<tcflag_t>(ONLCR);  // keep "\n" as the program wrote it
    tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
    if (::chdir(env.working_directory.c_str()) != 0) _exit(126);
    // Opened after the chdir, so a relative path counts from the working directory. Standard error
    // stays on the terminal and still reaches the transcript.
    if (!env.stdout_path.empty()) {
        int out = ::open(env.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) _exit(126);
        ::close(out);
    }
    if (!env.stdin_path.empty()) {
        int in = ::open(env.stdin_path.c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) _exit(126);
        ::close(in);
    }
    ::umask(022);
    if (env.file_size_limit >= 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // so that write returns EFBIG instead
        rlimit limit{static_cast<rlim_t>(env.file_size_limit),
                     static_cast<rlim_t>(env.file_size_limit)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Has to follow reset_signals, which would undo it; ignored signals stay ignored across
    // execve.
    for (int number : env.ignored_signals) ::signal(number, SIG_IGN);
    // The group goes first, because after setuid gives up root the process could no longer change
    // it.
    if (env.run_as != static_cast<uid_t>(-1) &&
        (::setgid(env.run_as) != 0 || ::setuid(env.run_as) != 0))
        _exit(125);
    exec_program(env, arguments);
}

}  // namespace

void exec_program(const CliEnvironment &env, const std::vector<std::string> &arguments) {
    std::vector<char *> argv{const_cast<char *>(env.binary.c_str())};
    for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &e : env.environment) envp.push_back(const_cast<char *>(e.c_str()));
    // The program gets only the listed variables and inherits none from the test.
    envp.push_back(nullptr);
    ::execve(env.binary.c_str(), argv.data(), envp.data());
    // Unlike exit, this skips the atexit handlers and stdio buffers copied from the test process.
    _exit(127);
}

Outcome run_dialogue(const CliEnvironment &env, const std::vector<std::string> &arguments,
                     const std::vector<Turn> &turns) {
    Outcome outcome;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return outcome;
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        ::close(master);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        // A slave numbered 0 to 2 is itself a standard descriptor and must stay open.
        if (slave > 2) ::close(slave);
        exec_child(env, arguments);
    }
    // The slave stays open here so that its attributes can be read after the
    // program is gone.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    auto last_turn = std::chrono::steady_clock::now();
    for (const Turn &turn : turns) {
        // Output turns never wait themselves, so text after the last acting turn is left for the
        // caller to compare.
        if (turn.kind == Turn::kOutput) {
            outcome.expected += turn.text;
            continue;
        }
        // Wait until the program has shown everything expected so far.
        while (outcome.transcript.size() < outcome.expected.size() ||
               outcome.transcript.compare(outcome.transcript.size() - outcome.expected.size(),
                                          std::string::npos, outcome.expected) != 0) {
            if (child.poll_exit() || std::chrono::steady_clock::now() > deadline) {
                // A program that exits early ends the dialogue too, but does not count as a
                // timeout.
                outcome.timed_out = !child.exited;
                goto finish;
            }
            read_available(master, outcome.transcript, 20);
        }
        if (turn.kind == Turn::kSignal) {
            ::kill(child.pid, turn.signal);
        } else if (turn.kind == Turn::kPause) {
            auto end = std::chrono::steady_clock::now() + turn.pause;
            while (std::chrono::steady_clock::now() < end)
                read_available(master, outcome.transcript, 20);
        } else if (turn.kind == Turn::kCall) {
            turn.call(child.pid);
        } else {
            // A line the terminal no longer takes shows as a dialogue that
            // went wrong: the program waits on, and the turn times out.
            kuvo::write_full(master, turn.text.data(), turn.text.size());
        }
        last_turn = std::chrono::steady_clock::now();
        if (turn.kind == Turn::kTyped) outcome.expected += turn.text;
    }
finish:
    // A child already reaped must not be signalled, as its pid may belong to another process.
    if (env.kill_after.count() >= 0 && !child.exited) {
        std::this_thread::sleep_for(env.kill_after);
        ::kill(child.pid, SIGKILL);
    }
    // Reading goes on here so that a program with much left to print cannot block on a full
    // terminal. After a timed-out turn the deadline has already passed, so the kill comes in the
    // first round.
    while (!child.poll_exit()) {
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.timed_out = true;
            ::kill(child.pid, SIGKILL);
        }
        read_available(master, outcome.transcript, 20);
    }
    outcome.after_last_turn = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - last_turn);
    // Collects what the program wrote between the last read and its exit.
    read_available(master, outcome.transcript, 50);
    if (WIFEXITED(child.status)) outcome.exit_status = WEXITSTATUS(child.status);
    if (WIFSIGNALED(child.status)) outcome.signal = WTERMSIG(child.status);
    termios after;
    outcome.echo_on_afterwards = ::tcgetattr(slave, &after) == 0 && (after.c_lflag & ECHO);
    ::close(slave);
    ::close(master);
    return outcome;
}

}  // namespace kuvo::test
