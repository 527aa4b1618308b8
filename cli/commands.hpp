#pragma once

#include <kuvo/wallet.h>

// Opens a wallet interactively, runs the command of argv on it and closes
// (saves) it. Returns the exit status.
int run_wallet_command(int argc, char **argv);

// Each returns 0, or 1 after printing a message.
int add_file(wallet_handle *handle, const char *path);
int get_file(wallet_handle *handle, const char *path);
int add_folder(wallet_handle *handle, const char *folder);
