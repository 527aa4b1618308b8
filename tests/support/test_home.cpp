/*
 * Derives the tests' wallet paths from the home named in the environment, and writes the passwd
 * and group files that make that home the current user's.
 */
#include "test_home.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "temp_dir.hpp"

namespace kuvo::test {

std::string test_home() {
    const char *home = std::getenv(kHomeVariable);
    // Empty while the variable is unset, which would put wallets_root directly under "/".
    return home != nullptr ? home : "";
}

std::string nss_wrapper_library() { return KUVO_NSS_WRAPPER_LIBRARY; }

std::string wallets_root() { return test_home() + "/.config/kuvo/wallets"; }

std::string wallet_directory_of(const std::string &application) {
    return wallets_root() + "/" + application + "/";
}

std::string passwd_line(const std::string &home) {
    return "tester:x:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) +
           ":tester:" + home + ":/bin/sh\n";
}

// The directory must exist already. Both files carry the real user and group ids, so lookups by
// the current id find these entries.
FakeUserDatabase write_user_database(const std::string &directory, const std::string &home) {
    FakeUserDatabase db{directory + "/passwd", directory + "/group"};
    write_file(db.passwd_file, passwd_line(home));
    write_file(db.group_file, "tester:x:" + std::to_string(::getgid()) + ":\n");
    return db;
}

}  // namespace kuvo::test
