#include "console.hpp"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr size_t kMaxLine = kLineBufferSize - 1;
constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof kTerminatingSignals / sizeof kTerminatingSignals[0];

// The attributes to put back if the user interrupts a password prompt. A
// signal handler can reach nothing else, so this one value is static.
termios saved_attributes;

void restore_echo_and_die(int signal_number) {
    tcsetattr(STDOUT_FILENO, TCSAFLUSH, &saved_attributes);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// While echo is off, a terminating signal first gives the terminal back its
// echo; the handlers exist only for the duration of the read.
class EchoRestoringSignals {
public:
    EchoRestoringSignals() {
        struct sigaction action {};
        action.sa_handler = restore_echo_and_die;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < kSignalCount; ++i) {
            sigaction(kTerminatingSignals[i], nullptr, &previous_[i]);
            // A signal the user chose to ignore (nohup) stays ignored.
            if (previous_[i].sa_handler != SIG_IGN)
                sigaction(kTerminatingSignals[i], &action, nullptr);
        }
    }
    ~EchoRestoringSignals() {
        for (int i = 0; i < kSignalCount; ++i)
            sigaction(kTerminatingSignals[i], &previous_[i], nullptr);
    }
    EchoRestoringSignals(const EchoRestoringSignals &) = delete;
    EchoRestoringSignals &operator=(const EchoRestoringSignals &) = delete;

private:
    struct sigaction previous_[kSignalCount];
};

}  // namespace

void read_line(char *buffer, int *length_out) {
    std::fflush(stdout);  // the prompt must be on the screen before we wait
    size_t stored = 0;
    while (stored < kMaxLine) {
        int c = std::getchar();
        // End of input (EOF) and a 0xFF byte both end the line.
        if (c == '\n' || (c & 0xFF) == 0xFF) break;
        buffer[stored++] = static_cast<char>(c);
    }
    buffer[stored] = '\0';
    if (length_out != nullptr) *length_out = static_cast<int>(stored);
}

int read_password(char *buffer, int *length_out) {
    termios original;
    if (tcgetattr(STDOUT_FILENO, &original) != 0) {
        std::puts("failed to read password");
        return 1;
    }
    saved_attributes = original;
    termios silent = original;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    {
        EchoRestoringSignals guard;
        if (tcsetattr(STDOUT_FILENO, TCSAFLUSH, &silent) != 0) {
            std::puts("failed to read password");
            return 1;
        }
        // The prompt is flushed only now, with echo already off: whoever
        // answers it can never have the password shown or flushed away.
        read_line(buffer, length_out);
        tcsetattr(STDOUT_FILENO, TCSAFLUSH, &original);
    }
    return 0;
}

void print_quoted(const char *template_text, const char *name) {
    const char *quote = strchr(template_text, '"');
    if (quote == nullptr || strncmp(quote, "\"%s\"", 4) != 0) {
        std::fputs(template_text, stdout);
        return;
    }
    std::fwrite(template_text, 1, static_cast<size_t>(quote - template_text), stdout);
    std::putchar('"');
    std::fputs(name, stdout);
    std::putchar('"');
    std::fputs(quote + 4, stdout);  // past the placeholder "%s"
}

void wipe_secret(char *buffer, size_t size) { explicit_bzero(buffer, size); }
