// Runs part of a test in a forked child, for limits that must not touch the
// test process itself.
#pragma once

#include <functional>

namespace kuvo::test {

// Runs `body` in a child process and returns its result (the child's exit
// status, 0..255), or -1 if the child died of a signal. With a file size
// limit >= 0, the child runs under that RLIMIT_FSIZE with SIGXFSZ ignored,
// so that a write beyond it fails with EFBIG: a full disk, for real.
int run_in_child(const std::function<int()> &body, long file_size_limit = -1);

}  // namespace kuvo::test
