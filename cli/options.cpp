/*
 * Reads the options that stand before a command, then judges whether they suit that command.
 * take_options fills an Options from argv and returns where the command stands;
 * options_fit_command checks the filled options against the command's name. Both report failure by
 * their return value alone and print nothing. A password source still at kTerminal counts as not
 * given, which is how a second source for the same password is noticed.
 */
#include "options.hpp"

#include <climits>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace {

// A descriptor number: decimal digits only, within an int.
bool parse_descriptor(const char *text, int &descriptor) {
    if (*text == '\0') return false;
    long long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
        // Checked after each digit, so the next multiplication by ten starts from at most INT_MAX
        // and cannot overflow the long long.
        if (value > INT_MAX) return false;
    }
    descriptor = static_cast<int>(value);
    return true;
}

// Sets a password source from "--X-file FILE" or "--X-fd N"; false if the
// value is malformed or the password already has a source.
bool set_source(PasswordSource &source, bool from_file, const char *value) {
    if (source.kind != PasswordSource::kTerminal) return false;
    if (from_file) {
        source.kind = PasswordSource::kFile;
        source.path = value;
        return true;
    }
    source.kind = PasswordSource::kDescriptor;
    return parse_descriptor(value, source.descriptor);
}

// The option's switch, for the options that take no value.
bool *flag_of(Options &options, std::string_view option) {
    if (option == "--create") return &options.create;
    if (option == "--replace") return &options.replace;
    if (option == "--stdout") return &options.to_stdout;
    if (option == "--stdin") return &options.from_stdin;
    if (option == "--null") return &options.null_separated;
    if (option == "--long") return &options.long_listing;
    return nullptr;
}

bool is_one_of(std::string_view command, std::initializer_list<std::string_view> commands) {
    for (std::string_view c : commands)
        if (command == c) return true;
    return false;
}

}  // namespace

bool options_fit_command(const Options &options, const char *command) {
    if (options.replace && !is_one_of(command, {"--add", "--add-all", "--rename"})) return false;
    if (options.long_listing && !is_one_of(command, {"--list"})) return false;
    // A file's own password: no wallet is named, created or re-keyed.
    const bool file_command = is_one_of(command, {"--encrypt", "--decrypt"});
    if (file_command && (options.has_wallet_name || options.create)) return false;
    if (options.to_stdout && !is_one_of(command, {"--get"})) return false;
    if (options.from_stdin && !is_one_of(command, {"--add"})) return false;
    if (options.null_separated && !is_one_of(command, {"--list", "--wallets"})) return false;
    if (options.new_password.kind != PasswordSource::kTerminal &&
        !is_one_of(command, {"--change-password"}))
        return false;
    // Descriptor 0 is standard input, which cannot supply both the password and the value to add.
    bool password_on_stdin = options.password.kind == PasswordSource::kDescriptor &&
                             options.password.descriptor == 0;
    return !(options.from_stdin && password_on_stdin);
}

// Returns the command's index, or 0 on a bad option or when no command follows; argv[0] is the
// program, so 0 is free to mean failure. For "prog --wallet w --list", `at` goes from 1 to 3 and 3
// is returned.
int take_options(int argc, char **argv, Options &options) {
    int at = 1;
    while (at < argc) {
        std::string_view option = argv[at];
        if (bool *flag = flag_of(options, option)) {
            *flag = options.given = true;
            ++at;
            continue;
        }
        bool takes_value = option == "--wallet" || option == "--password-file" ||
                           option == "--password-fd" || option == "--new-password-file" ||
                           option == "--new-password-fd";
        // The first word not known here ends the scan, so a mistyped option is also returned as
        // the command's place.
        if (!takes_value) break;
        options.given = true;
        if (at + 1 >= argc) return 0;
        // The next word is the value whatever it looks like: "--wallet --create" names a wallet
        // "--create".
        const char *value = argv[at + 1];
        at += 2;
        if (option == "--wallet") {
            if (options.has_wallet_name) return 0;
            options.has_wallet_name = true;
            options.wallet_name = value;
            continue;
        }
        // Only the four password options get this far: the ending tells file from descriptor, the
        // beginning which password.
        bool from_file = option.ends_with("-file");
        PasswordSource &source =
            option.starts_with("--new-") ? options.new_password : options.password;
        if (!set_source(source, from_file, value)) return 0;
    }
    return at < argc ? at : 0;
}
