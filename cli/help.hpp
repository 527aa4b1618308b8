#pragma once

#include <cstdio>
#include <string>

// Prints the help text to `to`: the version block, the description, the
// usage and the wallets line, then the block of the other commands and the
// options. Asked for, it goes to standard output; after a usage error it is
// part of the diagnostic, on standard error.
void print_help(FILE *to);

// That block, from the command table: a blank line, a heading, then one
// line a command or option in the "text : usage" style of the usage lines.
std::string option_block();
