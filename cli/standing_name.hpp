// What stands at the name an entry is to be retrieved to, and whether
// --replace may write over it: a file, or a symbolic link (replaced itself,
// what it leads to untouched); never a folder or anything else.
#pragma once

#include <sys/stat.h>

#include <string>

enum class Standing { kNothing, kReplaceable, kRefused };

// Looks at `name` of the directory open at `at` (AT_FDCWD: the working
// directory) without following a link; `info` tells what is there.
Standing standing_at(int at, const char *name, struct stat &info);

// Says that the entry for `path` was not retrieved over what stands there.
void say_not_replaced(const std::string &path, const struct stat &info);
