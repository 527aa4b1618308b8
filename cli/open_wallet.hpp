#pragma once

#include <kuvo/wallet.h>

// Asks for the wallet's name and password, offers to create a missing
// wallet, and opens it. Returns 0 with *handle_out set, or 1 after printing
// why not.
int open_wallet_interactively(wallet_handle **handle_out);
