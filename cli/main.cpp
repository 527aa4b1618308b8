// kuvo_wallet-cli: keeps files in password-protected, encrypted wallets.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <kuvo/wallet.h>

#include "application.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "help.hpp"
#include "signal_cleanup.hpp"
#include "standard_streams.hpp"

namespace {

// Where the dialogue and the messages go. Messages always go to standard
// error, after whatever standard output holds. The dialogue stays on
// standard input and output, as designed, unless standard output carries
// data (redirected, or --stdout) while a terminal is there to answer, or
// standard input carries the value (--stdin): then it is held at the
// terminal (/dev/tty), and without one prompts go to standard error.
void set_up_console(const Options &options) {
    Console &c = console();
    c.messages = stderr;
    const bool output_is_data = options.to_stdout || !::isatty(STDOUT_FILENO);
    const bool dialogue_at_terminal = options.from_stdin ||
                                      (output_is_data &&
                                       (options.to_stdout || ::isatty(STDIN_FILENO)));
    if (!dialogue_at_terminal) return;
    FILE *typed = std::fopen("/dev/tty", "re");
    FILE *shown = typed != nullptr ? std::fopen("/dev/tty", "we") : nullptr;
    if (typed != nullptr) std::setvbuf(typed, nullptr, _IONBF, 0);  // no copy of a password
    if (shown != nullptr) {
        c.output = shown;
    } else if (output_is_data) {
        c.output = stderr;
    }
    if (typed != nullptr) {
        c.input = typed;
    } else if (options.from_stdin) {
        // Nobody to answer: end of input at once.
        FILE *nothing = std::fopen("/dev/null", "re");
        if (nothing != nullptr) c.input = nothing;
    }
}

// The whole command line is checked before anything happens: a mistyped
// one opens, creates and changes nothing, and shows the help and then, in
// one line, what was wrong. All of it is a diagnostic, on standard error:
// a script's $(...) never takes the help for a value, and the reason is
// the line left in sight on a short terminal.
int run(int argc, char **argv, const ClosedStandardStreams &closed) {
    CommandLine line = parse_command_line(argc, argv);
    if (line.command == nullptr) {
        print_help(stderr);
        std::fprintf(stderr, "%s: %s\n", APPLICATION_NAME, line.error.c_str());
        return 1;
    }
    set_up_console(line.options);
    if (refuse_closed_data_streams(line.options, closed) != 0) return 1;
    return run_command(*line.command, Invocation{line.options, line.arguments});
}

}  // namespace

int main(int argc, char **argv) {
    const ClosedStandardStreams closed = open_closed_standard_streams();
    // No core dump may hold a password or a file's plaintext, and no other
    // process of the user may attach to read them.
    ::prctl(PR_SET_DUMPABLE, 0);
    // A reader that goes away (| head) or a file-size limit must not end
    // the program between a change and its save: the write fails instead,
    // the save still runs, and the exit status tells.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Any other signal that ends the program first removes the temporary
    // files of the work under way, the progress line, a terminal's lost echo.
    clean_up_on_terminating_signals();
    // Output leaves in large writes (a listing of many names in one), also
    // to a terminal; every prompt is flushed before the answer is read.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    // Answers, passwords among them, are read a byte at a time: no copy of
    // a password is left behind in stdio's buffer.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    int status = run(argc, argv, closed);
    // Output that could not be written is a failure too, messages included
    // (a reader of both that went away).
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::ferror(stderr)) return 1;
    return status;
}
