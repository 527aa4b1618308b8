// Reads a whole command line against the command table before anything
// happens: options anywhere, before or after the command word, "--" ending
// them.
#pragma once

#include <string>
#include <vector>

#include "command_table.hpp"
#include "options.hpp"

struct CommandLine {
    const CommandEntry *command = nullptr;
    std::vector<const char *> arguments;
    Options options;
    // Why the command line is refused, in one line; empty when it is sound.
    std::string error;
};

// argv[0] is the program. No arguments at all ask for the help.
CommandLine parse_command_line(int argc, char **argv);
