// Every test binary's main: re-runs itself under nss_wrapper with a home of
// its own, so that no test ever touches the real user's files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"
#include "test_home.hpp"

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
