#pragma once

#include <string>

// Prints the help text: the version block, the description, the usage and
// the wallets line, then the block of the other commands and the options.
void print_help();

// That block, from the command table: a blank line, a heading, then one
// line a command or option in the "text : usage" style of the usage lines.
std::string option_block();
