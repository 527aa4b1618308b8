// --encrypt and --decrypt: one file into a new one under a password of its
// own. No wallet is asked for or opened.
#pragma once

#include "options.hpp"

// Each returns 0, or 1 after printing why not. The destination is never
// overwritten and appears only complete; the password is typed at the
// terminal (twice to encrypt) or read from the options' source.
int encrypt_file_command(const char *source, const char *destination, const Options &options);
int decrypt_file_command(const char *source, const char *destination, const Options &options);
