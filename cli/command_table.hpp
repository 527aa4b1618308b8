// The one table of the program's commands and options. Parsing, the checks
// made before anything happens, the option block of the help, the manual's
// and the completion's lists (compared by a test) all come from it.
#pragma once

#include <kuvo/wallet.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "command_input.hpp"
#include "options.hpp"

class ChangeSet;

// A command as it runs: the options, the command's own arguments, what its
// preparation opened and, for a command that opens the wallet, the open
// wallet; for one that changes it, the changes it gathers.
struct Invocation {
    const Options &options;
    std::vector<const char *> arguments;
    wallet_handle *wallet = nullptr;
    bool unchecked = false;  // the wallet has no trailer and was opened under --trust-legacy
    CommandInput *input = nullptr;
    ChangeSet *changes = nullptr;
};

// Returns the exit status (0 or 1, after printing why).
using Handler = int (*)(const Invocation &);
// Opens what the command needs into `input` before any wallet is asked
// for; 0, or 1 after printing why not.
using Preparation = int (*)(const Invocation &, CommandInput &input);

// What a command does with a wallet.
enum class WalletUse {
    kNone,     // no wallet at all (the help, the list of wallets)
    kOpens,    // the wallet is asked for and opened first, and closed (saved) after
    kChanges,  // the wallet is asked for, and the changes the handler gathers are
               // applied to its file in one save (change_set.hpp)
    kOwn,      // the handler asks for the wallet itself (--get, --list and --check read
               // straight from the file)
};

struct OptionEntry {
    const char *name;
    // What the help shows for its value ("<file>"); null for a switch.
    const char *value = nullptr;
    // Taken by every command that uses a wallet; otherwise only by the
    // commands that name it in their `options`.
    bool wallet_wide = false;
    // The words of its help line: at most 40 characters, so that the line
    // lines up with the others.
    const char *help = nullptr;
    // Where it is recorded, one of three ways (record_option): a switch
    // sets its field of Options;
    bool Options::*flag = nullptr;
    // a password option sets its source to a file or a descriptor;
    PasswordSource Options::*source = nullptr;
    PasswordSource::Kind kind = PasswordSource::kTerminal;
    // any other value is recorded by its own function, which returns why
    // the value is refused, or "".
    std::string (*set)(Options &, const char *value) = nullptr;
};

// The most options a command takes beyond the wallet-wide ones.
inline constexpr size_t kMostOwnOptions = 4;

struct CommandEntry {
    const char *name;
    // Another spelling of this command: it is in the manual, and the help
    // names the first spelling alone.
    const char *alias_of = nullptr;
    // What the help shows after the name ("<path to file>"), or "".
    const char *usage = "";
    int arguments = 0;
    // Further arguments are ignored instead of refused.
    bool ignores_extra = false;
    // How a usage message counts its arguments: "one file".
    const char *counted = "no argument";
    // Its arguments are paths of files or folders: an empty one names none
    // and is refused with the command line.
    bool paths = false;
    // Its two arguments are a source and a destination, of which "-" is
    // standard input or standard output ("./-" is the file).
    bool streams = false;
    // The options it takes beyond the wallet-wide ones, by name.
    std::array<const char *, kMostOwnOptions> options{};
    WalletUse wallet = WalletUse::kOpens;
    // The words of its line in the option block of the help (at most 40
    // characters); null when the help's first part shows it.
    const char *help = nullptr;
    Handler handler = nullptr;
    Preparation prepare = nullptr;  // none: the command needs nothing opened first
};

std::span<const OptionEntry> option_table();
std::span<const CommandEntry> command_table();

// Whether `command` takes `option`.
bool takes_option(const CommandEntry &command, const OptionEntry &option);

// Records `option`, given with `value` (null for a switch), in `options`;
// returns why the value is refused, or "".
std::string record_option(const OptionEntry &option, Options &options, const char *value);
