/*
 * Builds the help text from fixed blocks and from the command and option tables. print_help writes
 * the fixed blocks first, then the string option_block assembles from the tables. Both kinds of
 * table line pass through help_line, which keeps their colons in one column.
 */
#include "help.hpp"

#include <kuvo/wallet.h>

#include <cstdio>
#include <string>

#include "application.hpp"
#include "command_table.hpp"

namespace {

// The version macro is joined to its neighbours at compile time, so it has to be a string literal.
constexpr char kVersionBlock[] =
    "version  : " KUVO_WALLET_VERSION_STRING
    "\n"
    "copyright: Copyright (c) 2026 the kuvo_wallet developers\n"
    "license  : MIT License, see the LICENSE file that comes with the program";

constexpr char kDescription[] =
    "\n\nThis is a simple tool for secure storage of files in a wallet.Added files to the wallet\n"
    "will be stored in a secured file located at "
    "\"~/.config/kuvo/wallets/kuvo_wallet-cli/YYY.kvw\" where YYY is\n"
    "wallet name\n\n";

constexpr char kUsage[] =
    "To add a file to a wallet,run            : kuvo_wallet-cli --add    <path to file>\n"
    "To delete a file in a wallet,run         : kuvo_wallet-cli --delete <file name>\n"
    "To get a file from the wallet,run        : kuvo_wallet-cli --get    <file name>\n"
    "To add all files in a folder,run         : kuvo_wallet-cli --add-all <folder path>\n"
    "To get a list of files in the wallet,run : kuvo_wallet-cli --list\n"
    "To get all files from the wallet,run     : kuvo_wallet-cli --get-all";

constexpr char kWalletsLine[] =
    "To get a list of wallets,run             : kuvo_wallet-cli --wallets\n";

// The words of a usage line are padded to this width before ": ", as in
// "To get a list of files in the wallet,run : ".
constexpr size_t kWordsWidth = 41;

std::string help_line(const std::string &words, const std::string &usage) {
    std::string line = words;
    // The comparison guards the unsigned subtraction, which would wrap for longer words. Words of
    // 40 characters get one space and the colon lands after column 41; words of 41 or more also
    // get one space, and their colon moves right.
    line.append(line.size() < kWordsWidth ? kWordsWidth - line.size() : 1, ' ');
    return line + ": " + usage + "\n";
}

// " (with --add, --add-all)": the commands an option belongs to, unless it
// goes with every command that uses a wallet.
std::string commands_taking(const OptionEntry &option) {
    if (option.wallet_wide) return "";
    std::string names;
    // Aliases are passed over, so a command is named once, under its main name.
    for (const CommandEntry &command : command_table())
        if (command.alias_of == nullptr && takes_option(command, option))
            names += (names.empty() ? "" : ", ") + std::string(command.name);
    return names.empty() ? "" : " (with " + names + ")";
}

}  // namespace

std::string option_block() {
    std::string block = "\n";
    for (const CommandEntry &command : command_table()) {
        // A null help keeps a command out of this block while it stays in the table.
        if (command.help == nullptr) continue;
        std::string usage = std::string(APPLICATION_NAME) + " " + command.name;
        // Usage is read without a null check: a command with help but no arguments needs an empty
        // string here, whereas an option without a value has a null one.
        if (*command.usage != '\0') usage += std::string(" ") + command.usage;
        block += help_line(command.help, usage);
    }
    block += "\nOptions may come before or after the command; -- ends them:\n";
    for (const OptionEntry &option : option_table()) {
        std::string usage = option.name;
        if (option.value != nullptr) usage += std::string(" ") + option.value;
        block += help_line(option.help, usage + commands_taking(option));
    }
    return block;
}

void print_help(FILE *to) {
    // kUsage has no newline of its own, so the format adds it; kWalletsLine brings its own.
    std::fprintf(to, "\n%s%s\n%s\n%s", kVersionBlock, kDescription, kUsage, kWalletsLine);
    // Written with fputs, so a percent sign in a table's text is not taken for a format.
    std::fputs(option_block().c_str(), to);
}
