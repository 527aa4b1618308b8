/*
 * Sorts what stands at a name by a single look that follows no link, and words the refusal from
 * the `info` that look filled in.
 */
#include "standing_name.hpp"

#include <fcntl.h>

#include "console.hpp"

Standing standing_at(int at, const char *name, struct stat &info) {
    // Any failure counts as nothing there, and `info` is then unset.
    if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return Standing::kNothing;
    return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode) ? Standing::kReplaceable
                                                          : Standing::kRefused;
}

void say_not_replaced(const std::string &path, const struct stat &info) {
    print_quoted(S_ISDIR(info.st_mode) ? "path ./\"%s\" is a folder, not replaced\n"
                                       : "path ./\"%s\" is not a file, not replaced\n",
                 path.c_str());
}
