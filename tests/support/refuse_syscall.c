/* Test helper: runs a program under a seccomp filter that refuses one
 * io_uring system call with EPERM, as the filters of container runtimes do.
 *
 *   refuse_syscall setup|enter PROGRAM [ARGUMENT...]
 *
 * "setup" refuses io_uring_setup (no ring at all); "enter" refuses only
 * io_uring_enter, so that a ring is set up but no request can be submitted
 * or waited for. The program runs with the environment it was given. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this machine"
#endif

static int refuse(unsigned number) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);
}

int main(int argc, char **argv) {
    if (argc < 3 || (strcmp(argv[1], "setup") != 0 && strcmp(argv[1], "enter") != 0)) {
        fprintf(stderr, "usage: refuse_syscall setup|enter PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    unsigned number = strcmp(argv[1], "setup") == 0 ? SYS_io_uring_setup : SYS_io_uring_enter;
    if (refuse(number) != 0) {
        perror("refuse_syscall: seccomp");
        return 2;
    }
    execv(argv[2], argv + 2);
    perror("refuse_syscall: exec");
    return 127;
}
