/* Test-only preload library: makes the Nth call of one kind of system call
 * fail, once or from the Nth call on. Loaded with LD_PRELOAD by the
 * reliability tests; the program itself has no hook.
 *
 *   KUVO_FAULT_CALL     open | read | write | fsync | rename | close | link |
 *                       unlink | flock | tmpfile | noreplace | emptypath | fstat |
 *                       mkdir, or several
 *                       joined by commas (counted together)
 *                       (open covers open/openat, read covers pread,
 *                       rename covers renameat, mkdir covers mkdirat,
 *                       write covers pwrite, fsync covers fdatasync and
 *                       syncfs, link
 *                       covers linkat, unlink covers unlinkat; tmpfile is an
 *                       open with O_TMPFILE, which also counts as an open;
 *                       noreplace is renameat2 with RENAME_NOREPLACE;
 *                       emptypath is linkat with AT_EMPTY_PATH, which also
 *                       counts as a link)
 *   KUVO_FAULT_AT       N, counted from 1 over this process's calls
 *   KUVO_FAULT_ERROR    EIO | ENOSPC | EINTR | EOPNOTSUPP | EPERM | EINVAL |
 *                       EMFILE | ENOENT | SHORT (write:
 *                       half the bytes) | STOP (the process stops itself
 *                       with SIGSTOP, then makes the call) | KILL (SIGKILL
 *                       instead of the call) | PAUSE (the call waits
 *                       KUVO_FAULT_PAUSE_MS, 1500 if unset, then goes
 *                       ahead: a slow disk or a long piece of work)
 *   KUVO_FAULT_PERSIST  1: every call from the Nth on fails
 *   KUVO_FAULT_MIN_BYTES  only reads and writes of at least this many bytes
 *                       count
 *   KUVO_FAULT_PATH     only opens of exactly this path (as the program
 *                       passes it) count
 *   KUVO_FAULT_FIRED    a file created the first time a fault is injected;
 *                       it holds the process id
 *   KUVO_FAULT_HOLDS    a file that gains a line as each held call (PAUSE)
 *                       begins: a test that sees the second line knows the
 *                       first hold is over
 *   KUVO_FAULT_NO_TMPFILE  1: besides the fault above, every open with
 *                       O_TMPFILE fails with EOPNOTSUPP, uncounted, as on a
 *                       file system that makes no unnamed files (exFAT, FAT,
 *                       many FUSE mounts)
 *
 * While a fault is configured the kernel's io_uring is refused (ENOSYS), so
 * that every read and write the program makes is one of the calls counted
 * here rather than a request run by a kernel worker.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum kind {
    K_OPEN,
    K_READ,
    K_WRITE,
    K_FSYNC,
    K_RENAME,
    K_CLOSE,
    K_LINK,
    K_UNLINK,
    K_FLOCK,
    K_TMPFILE,
    K_NOREPLACE,
    K_EMPTYPATH,
    K_FSTAT,
    K_MKDIR,
    K_NONE
};
static const char *const kind_names[] = {"open",      "read",      "write",  "fsync", "rename",
                                         "close",     "link",      "unlink", "flock", "tmpfile",
                                         "noreplace", "emptypath", "fstat",  "mkdir"};

/* Set once, by the first call that asks (pthread_once), and only read
 * after that; the counter and the flag are shared by every thread that
 * makes calls. */
static unsigned targets; /* one bit per kind */
static const char *only_path;
static long fault_at, min_bytes;
static int fault_errno, short_write, stop, kill_instead, pause_call, persist;
static long pause_ms;
static int no_tmpfile;
static pthread_once_t configured = PTHREAD_ONCE_INIT;
static atomic_long calls;
static atomic_int fired;

static void configure(void) {
    const char *unnamed = getenv("KUVO_FAULT_NO_TMPFILE");
    no_tmpfile = unnamed != NULL && strcmp(unnamed, "1") == 0;
    const char *call = getenv("KUVO_FAULT_CALL"), *at = getenv("KUVO_FAULT_AT");
    const char *error = getenv("KUVO_FAULT_ERROR"), *keep = getenv("KUVO_FAULT_PERSIST");
    if (call == NULL || at == NULL || error == NULL) return;
    for (const char *name = call; *name != '\0';) {
        size_t length = strcspn(name, ",");
        for (int k = 0; k < K_NONE; ++k)
            if (strlen(kind_names[k]) == length && strncmp(name, kind_names[k], length) == 0)
                targets |= 1u << k;
        name += length + (name[length] == ',');
    }
    fault_at = atol(at);
    persist = keep != NULL && strcmp(keep, "1") == 0;
    only_path = getenv("KUVO_FAULT_PATH");
    const char *least = getenv("KUVO_FAULT_MIN_BYTES");
    min_bytes = least != NULL ? atol(least) : 0;
    short_write = strcmp(error, "SHORT") == 0;
    stop = strcmp(error, "STOP") == 0;
    kill_instead = strcmp(error, "KILL") == 0;
    pause_call = strcmp(error, "PAUSE") == 0;
    const char *pause_length = getenv("KUVO_FAULT_PAUSE_MS");
    pause_ms = pause_length != NULL ? atol(pause_length) : 1500;
    fault_errno = strcmp(error, "ENOSPC") == 0       ? ENOSPC
                  : strcmp(error, "EINTR") == 0      ? EINTR
                  : strcmp(error, "EOPNOTSUPP") == 0 ? EOPNOTSUPP
                  : strcmp(error, "EPERM") == 0      ? EPERM
                  : strcmp(error, "EINVAL") == 0     ? EINVAL
                  : strcmp(error, "EMFILE") == 0     ? EMFILE
                  : strcmp(error, "ENOENT") == 0     ? ENOENT
                                                     : EIO;
}

static void note_fired(void) {
    if (atomic_exchange(&fired, 1)) return;
    const char *path = getenv("KUVO_FAULT_FIRED");
    /* A raw system call: this library's own open must not count itself. */
    if (path != NULL) {
        char pid[32];
        int length = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
        long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            syscall(SYS_write, fd, pid, length);
            syscall(SYS_close, fd);
        }
    }
}

static void note_hold(void) {
    const char *path = getenv("KUVO_FAULT_HOLDS");
    if (path == NULL) return;
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    syscall(SYS_write, fd, "held\n", 5);
    syscall(SYS_close, fd);
}

/* True if this call of kind k is to fail. A STOP fault stops the process
 * here and lets the call go ahead when it is continued; a KILL fault ends
 * the process here. */
static int should_fail_sized(enum kind k, size_t bytes) {
    pthread_once(&configured, configure);
    if (!(targets & (1u << k)) || (long)bytes < min_bytes) return 0;
    long call = atomic_fetch_add(&calls, 1) + 1;
    if (call == fault_at || (persist && call > fault_at)) {
        note_fired();
        if (kill_instead) raise(SIGKILL);
        if (stop) {
            raise(SIGSTOP);
            return 0;
        }
        if (pause_call) {
            /* Sleeps the whole length, whatever signals come meanwhile. */
            int saved = errno;
            note_hold();
            struct timespec left = {pause_ms / 1000, pause_ms % 1000 * 1000000L};
            while (nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
            errno = saved;
            return 0;
        }
        return 1;
    }
    return 0;
}

static int should_fail(enum kind k) { return should_fail_sized(k, (size_t)-1 >> 1); }

/* An open (or mkdir) counts only when it is of the path chosen, if one is. */
static int should_fail_open(enum kind k, const char *path) {
    pthread_once(&configured, configure);
    if (only_path != NULL && strcmp(path, only_path) != 0) return 0;
    return should_fail(k);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* The mode argument is there only when the flags create a file. */
#define MODE_ARGUMENT(flags, mode)                                   \
    do {                                                             \
        if (((flags)&O_CREAT) || ((flags)&O_TMPFILE) == O_TMPFILE) { \
            va_list args;                                            \
            va_start(args, flags);                                   \
            (mode) = va_arg(args, mode_t);                           \
            va_end(args);                                            \
        }                                                            \
    } while (0)

static int is_tmpfile(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

/* An open with O_TMPFILE that KUVO_FAULT_NO_TMPFILE refuses. */
static int tmpfile_refused(int flags) {
    pthread_once(&configured, configure);
    return no_tmpfile && is_tmpfile(flags);
}

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    if (tmpfile_refused(flags)) return errno = EOPNOTSUPP, -1;
    if (is_tmpfile(flags) && should_fail_open(K_TMPFILE, path)) return errno = fault_errno, -1;
    if (should_fail_open(K_OPEN, path)) return errno = fault_errno, -1;
    return REAL(open)(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int dir, const char *path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARGUMENT(flags, mode);
    if (tmpfile_refused(flags)) return errno = EOPNOTSUPP, -1;
    if (is_tmpfile(flags) && should_fail_open(K_TMPFILE, path)) return errno = fault_errno, -1;
    if (should_fail_open(K_OPEN, path)) return errno = fault_errno, -1;
    return REAL(openat)(dir, path, flags, mode);
}

ssize_t read(int fd, void *buffer, size_t count) {
    if (should_fail_sized(K_READ, count)) return errno = fault_errno, -1;
    return REAL(read)(fd, buffer, count);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
    if (should_fail_sized(K_READ, count)) return errno = fault_errno, -1;
    return REAL(pread64)(fd, buffer, count, offset);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) __attribute__((alias("pread64")));

/* Whether this write is to fail (-1) or go ahead with *count bytes, which a
 * SHORT fault halves: the kernel took only part. */
static int write_fault(size_t *count) {
    if (!should_fail_sized(K_WRITE, *count)) return 0;
    if (!short_write || *count < 2) return errno = fault_errno, -1;
    *count /= 2;
    return 0;
}

ssize_t write(int fd, const void *buffer, size_t count) {
    if (write_fault(&count) != 0) return -1;
    return REAL(write)(fd, buffer, count);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset) {
    if (write_fault(&count) != 0) return -1;
    return REAL(pwrite64)(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
    __attribute__((alias("pwrite64")));

/* While faults are armed, no ring is set up: every read and write then goes
 * through the calls above. The program sets its rings up through liburing,
 * whose own system calls cannot be interposed, so its set-up is. */
struct io_uring;
int io_uring_queue_init(unsigned entries, struct io_uring *ring, unsigned flags) {
    pthread_once(&configured, configure);
    if (targets != 0) return -ENOSYS;
    return REAL(io_uring_queue_init)(entries, ring, flags);
}

/* The same for a ring set up through syscall(2). The six arguments are
 * passed on whatever the call takes. */
long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a = va_arg(args, long), b = va_arg(args, long), c = va_arg(args, long);
    long d = va_arg(args, long), e = va_arg(args, long), f = va_arg(args, long);
    va_end(args);
    pthread_once(&configured, configure);
    if (number == SYS_io_uring_setup && targets != 0) return errno = ENOSYS, -1;
    return REAL(syscall)(number, a, b, c, d, e, f);
}

int fstat(int fd, struct stat *info) {
    if (should_fail(K_FSTAT)) return errno = fault_errno, -1;
    return REAL(fstat)(fd, info);
}

int fstat64(int fd, struct stat64 *info) {
    if (should_fail(K_FSTAT)) return errno = fault_errno, -1;
    return REAL(fstat64)(fd, info);
}

int fsync(int fd) {
    if (should_fail(K_FSYNC)) return errno = fault_errno, -1;
    return REAL(fsync)(fd);
}

int fdatasync(int fd) {
    if (should_fail(K_FSYNC)) return errno = fault_errno, -1;
    return REAL(fdatasync)(fd);
}

int syncfs(int fd) {
    if (should_fail(K_FSYNC)) return errno = fault_errno, -1;
    return REAL(syncfs)(fd);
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

int mkdir(const char *path, mode_t mode) {
    if (should_fail_open(K_MKDIR, path)) return errno = fault_errno, -1;
    return REAL(mkdir)(path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode) {
    if (should_fail_open(K_MKDIR, path)) return errno = fault_errno, -1;
    return REAL(mkdirat)(dir, path, mode);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    if (should_fail(K_RENAME)) return errno = fault_errno, -1;
    return REAL(renameat)(from_dir, from, to_dir, to);
}

int link(const char *from, const char *to) {
    if (should_fail(K_LINK)) return errno = fault_errno, -1;
    return REAL(link)(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    if ((flags & AT_EMPTY_PATH) && should_fail(K_EMPTYPATH)) return errno = fault_errno, -1;
    if (should_fail(K_LINK)) return errno = fault_errno, -1;
    return REAL(linkat)(from_dir, from, to_dir, to, flags);
}

int unlink(const char *path) {
    if (should_fail(K_UNLINK)) return errno = fault_errno, -1;
    return REAL(unlink)(path);
}

int unlinkat(int dir, const char *path, int flags) {
    if (should_fail(K_UNLINK)) return errno = fault_errno, -1;
    return REAL(unlinkat)(dir, path, flags);
}

int flock(int fd, int operation) {
    if (should_fail(K_FLOCK)) return errno = fault_errno, -1;
    return REAL(flock)(fd, operation);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
    if ((flags & RENAME_NOREPLACE) && should_fail(K_NOREPLACE)) return errno = fault_errno, -1;
    return REAL(renameat2)(from_dir, from, to_dir, to, flags);
}
