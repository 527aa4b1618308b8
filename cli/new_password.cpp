#include "new_password.hpp"

int check_new_password(const char *, int, LineEnd end) {
    // Wallets whose password was cut this way still open: only a new
    // password is held to the rule.
    if (end == LineEnd::kByteFF) {
        say("password holds a byte 0xFF, which would end it there");
        return 1;
    }
    // Opening keeps cutting a password at 512, so that wallets made with a
    // longer one still open; a new one is never cut without a word.
    if (end == LineEnd::kFull) {
        say("password is longer than 512 characters");
        return 1;
    }
    return 0;
}
