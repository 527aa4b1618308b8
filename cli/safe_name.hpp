// Names from wallet files and from the user, made safe to print: a name must
// never be able to drive the terminal that shows it.
#pragma once

#include <cstddef>
#include <string>

// The name as it is printed: each control character (U+0000 to U+001F and
// U+007F to U+009F) and each byte that is not part of valid UTF-8 becomes
// one "?", as ls shows names on a terminal; printable UTF-8 is unchanged.
std::string safe_name(const char *name, size_t size);
std::string safe_name(const char *name);
