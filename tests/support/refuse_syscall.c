/* Test helper: runs a program under a seccomp filter that refuses one
 * io_uring system call with EPERM, as the filters of container runtimes do.
 *
 *   refuse_syscall setup|enter PROGRAM [ARGUMENT...]
 *
 * "setup" refuses io_uring_setup (no ring at all); "enter" refuses only
 * io_uring_enter, so that a ring is set up but no request can be submitted
 * or waited for. The program runs with the environment it was given. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "system_call_refusal.h"

int main(int argc, char **argv) {
    if (argc < 3 || (strcmp(argv[1], "setup") != 0 && strcmp(argv[1], "enter") != 0)) {
        fprintf(stderr, "usage: refuse_syscall setup|enter PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    unsigned number = strcmp(argv[1], "setup") == 0 ? SYS_io_uring_setup : SYS_io_uring_enter;
    if (refuse_system_call(number) != 0) {
        perror("refuse_syscall: seccomp");
        return 2;
    }
    execv(argv[2], argv + 2);
    perror("refuse_syscall: exec");
    return 127;
}
