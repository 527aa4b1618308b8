/* Test-only preload library: makes the Nth call of one kind of system call
 * fail, once or from the Nth call on. Loaded with LD_PRELOAD by the
 * reliability tests; the program itself has no hook.
 *
 *   KUVO_FAULT_CALL     open | read | write | fsync | rename | close
 *                       (open covers open/openat, read covers pread,
 *                       fsync covers fdatasync)
 *   KUVO_FAULT_AT       N, counted from 1 over this process's calls
 *   KUVO_FAULT_ERROR    EIO | ENOSPC | EINTR | SHORT (write: half the bytes)
 *   KUVO_FAULT_PERSIST  1: every call from the Nth on fails
 *   KUVO_FAULT_FIRED    a file created the first time a fault is injected
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum kind { K_OPEN, K_READ, K_WRITE, K_FSYNC, K_RENAME, K_CLOSE, K_NONE };
static const char *const kind_names[] = {"open", "read", "write", "fsync", "rename", "close"};

static enum kind target = K_NONE;
static long fault_at, calls;
static int fault_errno, short_write, persist, configured, fired;

static void configure(void) {
    configured = 1;
    const char *call = getenv("KUVO_FAULT_CALL"), *at = getenv("KUVO_FAULT_AT");
    const char *error = getenv("KUVO_FAULT_ERROR"), *keep = getenv("KUVO_FAULT_PERSIST");
    if (call == NULL || at == NULL || error == NULL) return;
    for (int k = 0; k < K_NONE; ++k)
        if (strcmp(call, kind_names[k]) == 0) target = (enum kind)k;
    fault_at = atol(at);
    persist = keep != NULL && strcmp(keep, "1") == 0;
    short_write = strcmp(error, "SHORT") == 0;
    fault_errno = strcmp(error, "ENOSPC") == 0 ? ENOSPC : strcmp(error, "EINTR") == 0 ? EINTR : EIO;
}

static void note_fired(void) {
    if (fired) return;
    fired = 1;
    const char *path = getenv("KUVO_FAULT_FIRED");
    /* A raw system call: this library's own open must not count itself. */
    if (path != NULL) {
        long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) syscall(SYS_close, fd);
    }
}

/* True if this call of kind k is to fail. */
static int should_fail(enum kind k) {
    if (!configured) configure();
    if (k != target) return 0;
    ++calls;
    if (calls == fault_at || (persist && calls > fault_at)) {
        note_fired();
        return 1;
    }
    return 0;
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* The mode argument is there only when the flags create a file. */
#define MODE_ARGUMENT(flags, mode)                                     \
    do {                                                               \
        if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) { \
            va_list args;                                              \
            va_start(args, flags);                                     \
            (mode) = va_arg(args, mode_t);                             \
            va_end(args);                                              \
        }                                                              \
    } while (0)

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    if (should_fail(K_OPEN)) return errno = fault_errno, -1;
    return REAL(open)(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int dir, const char *path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    if (should_fail(K_OPEN)) return errno = fault_errno, -1;
    return REAL(openat)(dir, path, flags, mode);
}

ssize_t read(int fd, void *buffer, size_t count) {
    if (should_fail(K_READ)) return errno = fault_errno, -1;
    return REAL(read)(fd, buffer, count);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
    if (should_fail(K_READ)) return errno = fault_errno, -1;
    return REAL(pread64)(fd, buffer, count, offset);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) __attribute__((alias("pread64")));

ssize_t write(int fd, const void *buffer, size_t count) {
    if (should_fail(K_WRITE)) {
        if (!short_write || count < 2) return errno = fault_errno, -1;
        count /= 2;  /* a short count: the kernel took only part */
    }
    return REAL(write)(fd, buffer, count);
}

int fsync(int fd) {
    if (should_fail(K_FSYNC)) return errno = fault_errno, -1;
    return REAL(fsync)(fd);
}

int fdatasync(int fd) {
    if (should_fail(K_FSYNC)) return errno = fault_errno, -1;
    return REAL(fdatasync)(fd);
}

int rename(const char *from, const char *to) {
    if (should_fail(K_RENAME)) return errno = fault_errno, -1;
    return REAL(rename)(from, to);
}

int close(int fd) {
    /* Linux releases the descriptor even when close reports an error. */
    int fail = should_fail(K_CLOSE);
    int result = REAL(close)(fd);
    if (fail) return errno = fault_errno, -1;
    return result;
}
