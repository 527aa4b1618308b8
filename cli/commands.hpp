#pragma once

#include <kuvo/wallet.h>

#include "options.hpp"

// Opens a wallet interactively (or as the options say), runs the command of
// argv (argv[1] is the command word) on it and closes (saves) it. Returns
// the exit status.
int run_wallet_command(int argc, char **argv, const Options &options);

// Each returns 0, or 1 after printing a message.
int add_file(wallet_handle *handle, const char *path);
int get_file(wallet_handle *handle, const char *path);
int add_folder(wallet_handle *handle, const char *folder);
