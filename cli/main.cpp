// kuvo_wallet-cli: keeps files in password-protected, encrypted wallets.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <kuvo/wallet.h>

#include "application.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "file_crypt_commands.hpp"
#include "help.hpp"
#include "options.hpp"
#include "safe_name.hpp"

namespace {

bool is_help_option(const char *argument) {
    for (const char *option : {"-h", "--help", "-help", "-v", "--version"})
        if (std::strcmp(argument, option) == 0) return true;
    return false;
}

// The commands that take no argument (and ignore any further ones).
bool is_single_word_command(const char *argument) {
    for (const char *command : {"--list", "--get-all", "--change-password", "--check"})
        if (std::strcmp(argument, command) == 0) return true;
    return false;
}

int list_wallets(const Options &options) {
    int count = 0;
    char **names = wallet_list(APPLICATION_NAME, &count);
    for (int i = 0; i < count; ++i) {
        print_name(names[i], std::strlen(names[i]), options.null_separated);
        std::free(names[i]);
    }
    std::free(names);
    return 0;
}

// The design's dispatch of a command line; argv[0] is the program.
int dispatch(int argc, char **argv, const Options &options) {
    if (argc <= 1) {
        print_help();
        return 0;
    }
    if (argc == 2) {
        const char *argument = argv[1];
        if (is_help_option(argument)) {
            print_help();
            return 0;
        }
        if (std::strcmp(argument, "--wallets") == 0) return list_wallets(options);
        if (!is_single_word_command(argument)) {
            print_help();
            return 1;
        }
    }
    if (argc == 4 && std::strcmp(argv[1], "--encrypt") == 0)
        return encrypt_file_command(argv[2], argv[3], options);
    if (argc == 4 && std::strcmp(argv[1], "--decrypt") == 0)
        return decrypt_file_command(argv[2], argv[3], options);
    return run_wallet_command(argc, argv, options);
}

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
    const bool dialogue_at_terminal =
        options.from_stdin || (output_is_data && (options.to_stdout || ::isatty(STDIN_FILENO)));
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

int run(int argc, char **argv) {
    Options options;
    int command = take_options(argc, argv, options);
    set_up_console(options);
    if (!options.given) return dispatch(argc, argv, options);
    if (command == 0 || !options_fit_command(options, argv[command])) {
        print_help();
        return 1;
    }
    // What follows the options is dispatched as a whole command line.
    argv[command - 1] = argv[0];
    return dispatch(argc - command + 1, argv + command - 1, options);
}

}  // namespace

int main(int argc, char **argv) {
    // No core dump may hold a password or a file's plaintext, and no other
    // process of the user may attach to read them.
    ::prctl(PR_SET_DUMPABLE, 0);
    // A reader that goes away (| head) or a file-size limit must not end
    // the program between a change and its save: the write fails instead,
    // the save still runs, and the exit status tells.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Output leaves in large writes (a listing of many names in one), also
    // to a terminal; every prompt is flushed before the answer is read.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    // Answers, passwords among them, are read a byte at a time: no copy of
    // a password is left behind in stdio's buffer.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    int status = run(argc, argv);
    // Output that could not be written is a failure too, messages included
    // (a reader of both that went away).
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::ferror(stderr)) return 1;
    return status;
}
