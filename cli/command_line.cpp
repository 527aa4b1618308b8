#include "command_line.hpp"

#include <cstring>
#include <set>
#include <string_view>

#include "safe_name.hpp"

namespace {

// Only the whole word matches: neither a shortened name nor "--wallet=name" is found. The pointer
// leads into the table itself, so it can serve as the option's identity later.
const OptionEntry *find_option(std::string_view word) {
    for (const OptionEntry &option : option_table())
        if (word == option.name) return &option;
    return nullptr;
}

const CommandEntry *find_command(std::string_view word) {
    for (const CommandEntry &command : command_table())
        if (word == command.name) return &command;
    return nullptr;
}

// A word that looks like an option but is none ("-" alone is a name).
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// The options as given, in order, with their values.
struct GivenOption {
    const OptionEntry *entry;
    const char *value;
};

// Takes every word apart: options (with their values), the command word and
// the rest, its arguments. Returns why not, or "".
std::string take_words(int argc, char **argv, CommandLine &line, std::vector<GivenOption> &given) {
    bool options_ended = false;
    for (int at = 1; at < argc; ++at) {
        const std::string_view word = argv[at];
        if (!options_ended && word == "--") {
            options_ended = true;
            continue;
        }
        if (options_ended || !looks_like_option(word)) {
            line.arguments.push_back(argv[at]);
            continue;
        }
        if (const OptionEntry *option = find_option(word)) {
            const char *value = nullptr;
            if (option->value != nullptr) {
                if (at + 1 >= argc) return std::string(word) + " needs a value: " + option->value;
                value = argv[++at];
            }
            given.push_back({option, value});
            continue;
        }
        const CommandEntry *command = find_command(word);
        if (command == nullptr) return "unknown option " + safe_name(argv[at]);
        if (line.command != nullptr)
            return "one command at a time (" + std::string(line.command->name) + " and " +
                   std::string(word) + " given)";
        line.command = command;
    }
    return "";
}

// The count, and no empty word among the paths a command takes: "" names
// no file, and would only come back as the system's puzzling reason about
// a path of no characters.
std::string check_arguments(const CommandEntry &command, const std::vector<const char *> &given) {
    const size_t wanted = static_cast<size_t>(command.arguments);
    const size_t count = given.size();
    if (count != wanted && !(count > wanted && command.ignores_extra))
        return std::string(command.name) + " takes " + command.counted + " (" +
               std::to_string(count) + " given)";
    for (size_t at = 0; command.paths && at < wanted; ++at)
        if (*given[at] == '\0')
            return std::string(command.name) + " takes " + command.counted +
                   ", not an empty argument";
    return "";
}

// Records each option the command takes; an option given twice, one the
// command does not take or a bad value is refused.
std::string take_options(const std::vector<GivenOption> &given, CommandLine &line) {
    std::set<const OptionEntry *> seen;
    for (const GivenOption &option : given) {
        if (!seen.insert(option.entry).second)
            return std::string(option.entry->name) + " given twice";
        if (!takes_option(*line.command, *option.entry))
            return std::string(option.entry->name) + " does not go with " + line.command->name;
        std::string why = record_option(*option.entry, line.options, option.value);
        if (!why.empty()) return why;
    }
    Options &o = line.options;
    const bool password_on_stdin = o.password.kind == PasswordSource::kDescriptor &&
                                   o.password.descriptor == 0;
    if (o.from_stdin && password_on_stdin)
        return "--stdin and --password-fd 0 cannot both read standard input";
    // A source or destination "-" is the data on standard input or output,
    // as --stdin and --stdout make it: the dialogue keeps away from it.
    if (line.command->streams) {
        o.from_stdin = std::string_view(line.arguments[0]) == "-";
        o.to_stdout = std::string_view(line.arguments[1]) == "-";
        if (o.from_stdin && password_on_stdin)
            return "- and --password-fd 0 cannot both read standard input";
    }
    return "";
}

std::string check(int argc, char **argv, CommandLine &line) {
    std::vector<GivenOption> given;
    std::string why = take_words(argc, argv, line, given);
    if (!why.empty()) return why;
    if (line.command == nullptr) {
        if (!line.arguments.empty()) return "unknown command " + safe_name(line.arguments[0]);
        return "no command given";
    }
    why = check_arguments(*line.command, line.arguments);
    if (!why.empty()) return why;
    return take_options(given, line);
}

}  // namespace

CommandLine parse_command_line(int argc, char **argv) {
    CommandLine line;
    if (argc <= 1) {
        line.command = find_command("--help");
        return line;
    }
    line.error = check(argc, argv, line);
    // A refused line may already hold a command and some options; clearing the command means that
    // a non-null one comes only with an empty error.
    if (!line.error.empty()) line.command = nullptr;
    return line;
}
