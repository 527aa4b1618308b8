/* Preloaded by the benchmarks: adds up the wall time spent in fsync and
 * fdatasync and, at exit, appends it in nanoseconds to $KUVO_FSYNC_LOG. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long total_ns;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

#define TIMED(name)                                                   \
    int name(int fd) {                                                \
        static int (*real)(int);                                      \
        if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, #name); \
        long long start = now_ns();                                   \
        int result = real(fd);                                        \
        total_ns += now_ns() - start;                                 \
        return result;                                                \
    }

TIMED(fsync)
TIMED(fdatasync)

__attribute__((destructor)) static void report(void) {
    const char *log = getenv("KUVO_FSYNC_LOG");
    if (log == NULL) return;
    FILE *out = fopen(log, "a");
    if (out == NULL) return;
    fprintf(out, "%lld\n", total_ns);
    fclose(out);
}
