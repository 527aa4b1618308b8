#pragma once

#include <kuvo/wallet.h>

#include "options.hpp"

// Asks for the wallet's name and password (or takes them from the options),
// offers to create a missing wallet (or creates it under --create), and
// opens it. Returns 0 with *handle_out set, or 1 after printing why not.
int open_wallet_interactively(wallet_handle **handle_out, const Options &options);

// Reads a new password for --change-password: asked twice at the terminal,
// or taken once from the options' source. Returns 0 with the password in
// the 513-byte buffer, or 1 after printing why not.
int read_new_password(const Options &options, char *password, int *length_out);
