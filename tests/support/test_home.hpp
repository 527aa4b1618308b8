// Every test process runs with a home directory of its own: main() re-runs
// the binary under nss_wrapper with a user database whose entry for the
// current user points into a fresh temporary directory.
#pragma once

#include <string>

namespace kuvo::test {

// The environment variable that carries the test home to the re-run binary.
inline constexpr char kHomeVariable[] = "KUVO_TEST_HOME";

// The temporary home of this test process.
std::string test_home();

// The path of nss_wrapper, which child processes preload for the same home.
std::string nss_wrapper_library();

// Where the engine keeps wallets under the test home: the wallets root, and
// an application's wallet directory (ending in "/").
std::string wallets_root();
std::string wallet_directory_of(const std::string &application);

// A user-database line for the current user with `home` as home directory.
std::string passwd_line(const std::string &home);

// The files of a user database that nss_wrapper serves instead of the real
// one (NSS_WRAPPER_PASSWD, NSS_WRAPPER_GROUP).
struct FakeUserDatabase {
    std::string passwd_file;
    std::string group_file;
};
// Writes a user database for the current user with `home` as the home
// directory into `directory`.
FakeUserDatabase write_user_database(const std::string &directory, const std::string &home);

}  // namespace kuvo::test
