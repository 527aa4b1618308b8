#pragma once

// Prints the help text (version block, description, usage, wallets line).
void print_help();
