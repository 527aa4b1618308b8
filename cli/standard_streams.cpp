#include "standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console.hpp"

namespace {

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Nothing is buffered yet, so a plain write is all there is to report with.
[[noreturn]] void die_without_null_device() {
    static const char message[] = "failed to open /dev/null\n";
    if (!is_closed(STDERR_FILENO)) {
        ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
    }
    std::_Exit(1);
}

// Opens /dev/null at `fd`, which is closed (so the lowest free number is
// at most `fd`, and every lower one is already open).
void open_null_at(int fd) {
    int flags = (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY;
    int opened;
    do {
        opened = ::open("/dev/null", flags);
    } while (opened < 0 && errno == EINTR);
    if (opened != fd) die_without_null_device();
}

}  // namespace

ClosedStandardStreams open_closed_standard_streams() {
    ClosedStandardStreams closed;
    bool *was_closed[] = {&closed.input, &closed.output, &closed.errors};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!is_closed(fd)) continue;
        *was_closed[fd] = true;
        open_null_at(fd);
    }
    return closed;
}

int refuse_closed_data_streams(const Options &options, const ClosedStandardStreams &closed) {
    if (options.from_stdin && closed.input) {
        say("standard input is closed");
        return 1;
    }
    if (options.to_stdout && closed.output) {
        say("standard output is closed");
        return 1;
    }
    return 0;
}
