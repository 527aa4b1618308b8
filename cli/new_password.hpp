// The rules a new password must meet, wherever it comes from.
#pragma once

#include "console.hpp"

// Checks a password just read for a new wallet or for --change-password (at
// the terminal, from a file or from a descriptor), before anything is
// created or changed: `end` is how its line ended. A byte 0xFF ends a
// password line as the end of input does, so a password holding one would
// be cut there without a word, and is refused; so is one longer than the
// 512 characters a line holds. Returns 0, or 1 after saying why on
// standard error.
int check_new_password(const char *password, int length, LineEnd end);
