// Standard input, output and error as the program found them at start-up.
#pragma once

#include "options.hpp"

// Which of descriptors 0, 1 and 2 were closed when the program started.
struct ClosedStandardStreams {
    bool input = false;
    bool output = false;
    bool errors = false;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, before
// anything else opens a file: otherwise the next file opened (a wallet's
// temporary, a retrieved file) would take that number and receive what is
// meant for standard output or error, or be read as standard input. Ends
// the program with status 1 if /dev/null cannot be opened. Returns which
// were closed.
ClosedStandardStreams open_closed_standard_streams();

// --stdin takes the value from standard input and --stdout gives it to
// standard output: with that stream closed at start-up there is no value
// to store and nobody to receive one. Returns 0, or 1 after saying
// "standard input is closed" or "standard output is closed".
int refuse_closed_data_streams(const Options &options, const ClosedStandardStreams &closed);
