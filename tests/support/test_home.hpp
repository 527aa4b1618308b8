// Every test process runs with a home directory of its own: main() re-runs
// the binary under nss_wrapper with a user database whose entry for the
// current user points into a fresh temporary directory.
#pragma once

#include <string>

namespace kuvo::test {

// The temporary home of this test process.
std::string test_home();

// Environment entries (NAME=value) that give a child process the same home.
std::string nss_wrapper_library();

// Writes a user database for the current user with `home` as the home
// directory into `directory` and returns the NSS_WRAPPER_* and LD_PRELOAD
// settings for a child process.
struct FakeUserDatabase {
    std::string passwd_file;
    std::string group_file;
};
FakeUserDatabase write_user_database(const std::string &directory, const std::string &home);

}  // namespace kuvo::test
