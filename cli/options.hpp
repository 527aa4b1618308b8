// What the options of a command line ask for: the wallet's name or file, where its
// password comes from, whether a missing wallet is created, and how a
// command takes or gives its data. The options themselves, their values and
// the commands that take them are in the table (command_table.cpp).
#pragma once

#include <string>

// Where a password is read: typed at the terminal with echo off (as the
// dialogue does), or the first line of a file or an open descriptor.
struct PasswordSource {
    enum Kind { kTerminal, kFile, kDescriptor } kind = kTerminal;
    std::string path;     // kFile
    int descriptor = -1;  // kDescriptor
};

struct Options {
    bool has_wallet_name = false;
    std::string wallet_name;
    std::string wallet_file;  // --wallet-file: the wallet is this file (empty: none given)
    PasswordSource password;
    PasswordSource new_password;  // for --change-password
    bool create = false;
    bool replace = false;         // --replace: --add and --add-all update held entries
    bool to_stdout = false;       // --stdout: --get writes the value to standard output
    bool from_stdin = false;      // --stdin: --add takes the value from standard input
    bool null_separated = false;  // --null: --list and --wallets end names with NUL
    bool long_listing = false;    // --long: --list shows each value's size
    bool recursive = false;       // --recursive: --add-all and --get-all keep folder trees
    bool mirror = false;          // --mirror: --add-all also drops what has no file behind it
    bool trust_legacy = false;    // --trust-legacy: read a wallet or file without a trailer
    // --key-derivation: how the key of a wallet created (or re-keyed by
    // --change-password) or of a file encrypted is derived; kKept keeps the
    // wallet's, and a new wallet or file gets the format's own.
    enum class KeyDerivation { kKept, kPbkdf2, kArgon2id } key_derivation = KeyDerivation::kKept;
};
