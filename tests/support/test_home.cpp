#include "test_home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace kuvo::test {
namespace {
constexpr char kHomeVariable[] = "KUVO_TEST_HOME";
}

std::string test_home() {
    const char *home = std::getenv(kHomeVariable);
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

FakeUserDatabase write_user_database(const std::string &directory, const std::string &home) {
    FakeUserDatabase db{directory + "/passwd", directory + "/group"};
    write_file(db.passwd_file, passwd_line(home));
    write_file(db.group_file, "tester:x:" + std::to_string(::getgid()) + ":\n");
    return db;
}

}  // namespace kuvo::test

// Re-runs the test binary under nss_wrapper unless it already is, then runs
// the tests; the real home directory is never used.
int main(int argc, char **argv) {
    using namespace kuvo::test;
    if (std::getenv(kHomeVariable) == nullptr) {
        // Under TMPDIR when it is set, as every temporary file of the tests.
        std::string root = (std::filesystem::temp_directory_path() / "kuvo-home-XXXXXX").string();
        if (::mkdtemp(root.data()) == nullptr) return 2;
        std::string home = root + "/home";
        ::mkdir(home.c_str(), 0755);
        FakeUserDatabase db = write_user_database(root, home);
        ::setenv("NSS_WRAPPER_PASSWD", db.passwd_file.c_str(), 1);
        ::setenv("NSS_WRAPPER_GROUP", db.group_file.c_str(), 1);
        ::setenv("LD_PRELOAD", nss_wrapper_library().c_str(), 1);
        ::setenv(kHomeVariable, home.c_str(), 1);
        pid_t child = ::fork();
        if (child == 0) {
            ::execv("/proc/self/exe", argv);
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        remove_tree(root);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    const passwd *user = ::getpwuid(::getuid());
    if (user == nullptr || test_home() != user->pw_dir) {
        std::fprintf(stderr, "the user database does not point at the test home; stopping\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
