// The one holder of a password the program reads: its line, the line that
// confirmed it where it was asked twice, and its length, all wiped however
// the command ends.
#pragma once

#include "console.hpp"
#include "wipe.hpp"

struct Password {
    char text[kLineBufferSize] = {};
    char confirmation[kLineBufferSize] = {};
    int length = 0;

    Password() = default;
    Password(const Password &) = delete;
    Password &operator=(const Password &) = delete;
    ~Password() {
        kuvo::wipe(text, sizeof text);
        kuvo::wipe(confirmation, sizeof confirmation);
    }

    size_t size() const { return static_cast<size_t>(length); }
};
