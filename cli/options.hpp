// The options a script gives before the command word, so that the program
// can run without a terminal: the wallet's name, where its password comes
// from, and whether a missing wallet is created.
#pragma once

#include <string>

// Where a password is read: typed at the terminal with echo off (as the
// dialogue does), or the first line of a file or an open descriptor.
struct PasswordSource {
    enum Kind { kTerminal, kFile, kDescriptor } kind = kTerminal;
    std::string path;  // kFile
    int descriptor = -1;  // kDescriptor
};

struct Options {
    bool given = false;  // any option at all
    bool has_wallet_name = false;
    std::string wallet_name;
    PasswordSource password;
    PasswordSource new_password;  // for --change-password
    bool create = false;
    bool replace = false;      // --replace: --add and --add-all update held entries
    bool to_stdout = false;    // --stdout: --get writes the value to standard output
    bool from_stdin = false;   // --stdin: --add takes the value from standard input
    bool null_separated = false;  // --null: --list and --wallets end names with NUL
    bool long_listing = false;    // --long: --list shows each value's size
};

// Whether the options fit the command word: each of --replace, --stdout,
// --stdin and --null belongs to its commands, and standard input cannot
// carry both a value and the password.
bool options_fit_command(const Options &options, const char *command);

// Takes the options off the front of argv. Returns the index of the
// command word, or 0 when the options are malformed (an option without its
// value, a descriptor that is no number, two sources for one password) or
// no command follows them.
int take_options(int argc, char **argv, Options &options);
