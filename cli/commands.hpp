#pragma once

#include <kuvo/wallet.h>

#include "open_wallet.hpp"
#include "options.hpp"

// Opens a wallet interactively (or as the options say), runs the command of
// argv (argv[1] is the command word) on it and closes (saves) it; --get into
// a file reads its entry out of the wallet file without opening the wallet.
// Returns the exit status.
int run_wallet_command(int argc, char **argv, const Options &options);

// Each returns 0, or 1 after printing a message. With `replace`, an entry
// of the same name is replaced by the new value (left alone when it holds
// the same bytes) instead of refused.
int add_file(wallet_handle *handle, const char *path, bool replace);
int add_folder(wallet_handle *handle, const char *folder, bool replace);
// --get into a file: the entry is decrypted, checked and written at once,
// straight from the wallet file, which is never opened into memory.
int get_file(const WalletCredentials &wallet, const char *path);
// --stdin --add: the value is all of standard input, under the base name
// of `name`.
int add_standard_input(wallet_handle *handle, const char *name, bool replace);
// --stdout --get: the value, byte for byte, on standard output alone.
int write_to_standard_output(wallet_handle *handle, const char *name);
