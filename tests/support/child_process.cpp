/*
 * Forks, runs the body in the child and brings its result back through the exit status.
 */
#include "child_process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kuvo::test {

int run_in_child(const std::function<int()> &body, long file_size_limit) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (file_size_limit >= 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(file_size_limit),
                         static_cast<rlim_t>(file_size_limit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::_exit(body() & 0xff);
    }
    int status = 0;
    // A signal can interrupt the wait with EINTR; it is then repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only the low eight bits arrive: a body returning 256 reads as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kuvo::test
