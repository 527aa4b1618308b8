/* A program of C alone that uses the installed engine through the calls
 * with options, every wallet named by its path in the directory given as
 * its argument: no home, no user database, no wallet or application name.
 * Creates, opens, replaces, walks, extracts, encrypts and decrypts; cancels
 * each of them from its progress; and hands the engine option records of a
 * smaller and of a larger size than its own. */
#define _POSIX_C_SOURCE 200809L
#include <kuvo/wallet.h>

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"

static const char password[] = "pw";
static char wallet[4096], plain[4096], sealed[4096], opened[4096], value_out[4096];

/* Counts the calls; cancels at call number `cancel_at` (-1: never). */
struct progress {
    int calls, cancel_at;
    uint64_t last_done, last_total;
};

static int tell(uint64_t done, uint64_t total, void *data) {
    struct progress *p = data;
    p->last_done = done;
    p->last_total = total;
    return p->calls++ == p->cancel_at;
}

static wallet_options with_progress(struct progress *p, int cancel_at) {
    wallet_options options = WALLET_OPTIONS_INIT;
    p->calls = 0;
    p->cancel_at = cancel_at;
    options.path = wallet;
    options.progress = tell;
    options.progress_data = p;
    return options;
}

static int count_entry(void *count, const void *key, uint32_t key_size, uint32_t value_size) {
    (void)key, (void)key_size, (void)value_size;
    ++*(int *)count;
    return 0;
}

static int exists(const char *path) {
    struct stat info;
    return lstat(path, &info) == 0;
}

/* The whole of a small file, into `out`; its length, or -1. */
static long read_all(const char *path, char *out, size_t size) {
    FILE *in = fopen(path, "rb");
    if (in == NULL) return -1;
    size_t got = fread(out, 1, size, in);
    fclose(in);
    return (long)got;
}

static int use_wallet(void) {
    wallet_options at = WALLET_OPTIONS_INIT;
    at.path = wallet;
    CHECK(wallet_create_ex(password, 2, NULL, NULL, &at) == WALLET_OK);
    struct stat info;
    CHECK(stat(wallet, &info) == 0 && (info.st_mode & 0777) == 0600);
    CHECK(wallet_create_ex(password, 2, NULL, NULL, &at) == WALLET_ALREADY_EXISTS);

    wallet_handle *handle = NULL;
    CHECK(wallet_open_ex(&handle, password, 2, NULL, NULL, &at) == WALLET_OK);
    /* Keys count their NUL, as the command line's do. */
    CHECK(wallet_add_entry_ex(handle, "todo", sizeof "todo", "buy milk", 8, NULL) == WALLET_OK);
    CHECK(wallet_add_entry_ex(handle, "todo", sizeof "todo", "again", 5, NULL) == WALLET_OK);
    CHECK(wallet_entry_count(handle) == 2);
    wallet_options replacing = WALLET_OPTIONS_INIT;
    replacing.flags = WALLET_REPLACE;
    CHECK(wallet_add_entry_ex(handle, "todo", sizeof "todo", "buy bread", 9, &replacing) ==
          WALLET_OK);
    CHECK(wallet_entry_count(handle) == 1);
    CHECK(wallet_close(&handle) == WALLET_OK && handle == NULL);

    int count = 0;
    CHECK(wallet_walk_entries_ex(password, 2, NULL, NULL, count_entry, &count, &at) == WALLET_OK);
    CHECK(count == 1);
    int out = open(value_out, O_WRONLY | O_CREAT | O_TRUNC, 0600), found = -1;
    CHECK(out >= 0);
    CHECK(wallet_extract_entry_ex(password, 2, NULL, NULL, "todo", sizeof "todo", out, &found,
                                  &at) == WALLET_OK);
    close(out);
    char bytes[64];
    CHECK(found == 1 && read_all(value_out, bytes, sizeof bytes) == 9);
    CHECK(memcmp(bytes, "buy bread", 9) == 0);
    return 0;
}

static int use_file_encryption(void) {
    FILE *out = fopen(plain, "wb");
    CHECK(out != NULL);
    for (int i = 0; i < 3000; ++i) fputc(i % 251, out);
    fclose(out);
    struct progress told;
    wallet_options options = with_progress(&told, -1);
    CHECK(wallet_encrypt_file_ex(password, 2, plain, sealed, &options) == WALLET_OK);
    CHECK(told.calls >= 2 && told.last_done == 3000 && told.last_total == 3000);
    options = with_progress(&told, -1);
    options.flags = WALLET_TRUST_LEGACY;
    CHECK(wallet_decrypt_file_ex(password, 2, sealed, opened, &options) == WALLET_OK);
    CHECK(told.calls >= 2 && told.last_done == 3000);
    char first[3000], second[3000];
    CHECK(read_all(plain, first, sizeof first) == 3000);
    CHECK(read_all(opened, second, sizeof second) == 3000);
    CHECK(memcmp(first, second, 3000) == 0);
    return 0;
}

typedef int (*file_operation)(const char *password, size_t password_length, const char *source,
                              const char *destination, const wallet_options *options);

/* Runs `operation` to count its progress's calls, then cancelled at its
 * first or its last: WALLET_CANCELLED, and no destination. Ends with the
 * destination made. */
static int cancel_file_operation(file_operation operation, const char *source,
                                 const char *destination, int at_first) {
    struct progress told;
    wallet_options options = with_progress(&told, -1);
    CHECK(operation(password, 2, source, destination, &options) == WALLET_OK);
    const int last = told.calls - 1;
    CHECK(unlink(destination) == 0);
    options = with_progress(&told, at_first ? 0 : last);
    CHECK(operation(password, 2, source, destination, &options) == WALLET_CANCELLED);
    CHECK(!exists(destination));
    CHECK(operation(password, 2, source, destination, NULL) == WALLET_OK);
    return 0;
}

/* Each operation once to count its progress's calls, then cancelled at its
 * first and at its last: WALLET_CANCELLED, and nothing published. */
static int cancel_each(void) {
    char before[4096], now[4096];
    long size = read_all(wallet, before, sizeof before);
    CHECK(size > 0);
    char other[4200];
    snprintf(other, sizeof other, "%s.other", wallet);
    struct progress told;
    for (int round = 0; round < 2; ++round) {
        wallet_options counted = with_progress(&told, -1);
        wallet_handle *handle = NULL;
        /* The count is told by the runs before: first, or last. */
        int last = 0;

        counted.path = other;
        CHECK(wallet_create_ex(password, 2, NULL, NULL, &counted) == WALLET_OK);
        last = told.calls - 1;
        CHECK(unlink(other) == 0);
        wallet_options options = with_progress(&told, round == 0 ? 0 : last);
        options.path = other;
        CHECK(wallet_create_ex(password, 2, NULL, NULL, &options) == WALLET_CANCELLED);
        CHECK(!exists(other));

        counted = with_progress(&told, -1);
        CHECK(wallet_open_ex(&handle, password, 2, NULL, NULL, &counted) == WALLET_OK);
        last = told.calls - 1;
        wallet_close(&handle);
        options = with_progress(&told, round == 0 ? 0 : last);
        CHECK(wallet_open_ex(&handle, password, 2, NULL, NULL, &options) == WALLET_CANCELLED);
        CHECK(handle == NULL);

        /* The save: the handle's progress, cancelled once the opening is told. */
        options = with_progress(&told, -1);
        CHECK(wallet_open_ex(&handle, password, 2, NULL, NULL, &options) == WALLET_OK);
        told.cancel_at = told.calls + (round == 0 ? 0 : 1);
        CHECK(wallet_add_entry_ex(handle, "more", sizeof "more", "x", 1, NULL) == WALLET_OK);
        CHECK(wallet_close(&handle) == WALLET_CANCELLED && handle == NULL);
        CHECK(read_all(wallet, now, sizeof now) == size && memcmp(before, now, size) == 0);

        int count = 0;
        options = with_progress(&told, round == 0 ? 0 : 1);
        CHECK(wallet_walk_entries_ex(password, 2, NULL, NULL, count_entry, &count, &options) ==
              WALLET_CANCELLED);
        CHECK(count == 0);

        int found = -1;
        options = with_progress(&told, round == 0 ? 0 : 1);
        CHECK(wallet_extract_entry_ex(password, 2, NULL, NULL, "todo", sizeof "todo", -1, &found,
                                      &options) == WALLET_CANCELLED);
        CHECK(found == -1);

        CHECK(unlink(sealed) == 0 && unlink(opened) == 0);
        CHECK(cancel_file_operation(wallet_encrypt_file_ex, plain, sealed, round == 0) == 0);
        CHECK(cancel_file_operation(wallet_decrypt_file_ex, sealed, opened, round == 0) == 0);
    }
    return 0;
}

/* A program built against an older header hands a shorter record: its
 * fields are read, those it lacks are the defaults (here the path, so that
 * no wallet is named). A record longer than the engine knows is refused
 * before anything is made. */
struct older_options {
    size_t size;
    unsigned flags;
    const wallet_key_derivation *key_derivation;
    wallet_progress_fn progress;
    void *progress_data;
};

struct newer_options {
    wallet_options known;
    const char *field_of_a_later_release;
};

static int option_sizes(void) {
    struct progress told = {0, -1, 0, 0};
    struct older_options older = {sizeof older, 0, NULL, tell, &told};
    CHECK(unlink(sealed) == 0);
    CHECK(wallet_encrypt_file_ex(password, 2, plain, sealed, (const wallet_options *)&older) ==
          WALLET_OK);
    CHECK(told.calls >= 2 && told.last_done == 3000);

    wallet_options cut = WALLET_OPTIONS_INIT;
    cut.path = wallet;
    cut.size = offsetof(wallet_options, path);
    wallet_handle *handle = NULL;
    CHECK(wallet_open_ex(&handle, password, 2, NULL, NULL, &cut) == WALLET_INVALID_ARGUMENT);
    cut.size = offsetof(wallet_options, flags);
    CHECK(wallet_open_ex(&handle, password, 2, NULL, NULL, &cut) == WALLET_INVALID_ARGUMENT);

    struct newer_options newer;
    memset(&newer, 0, sizeof newer);
    newer.known.size = sizeof newer;
    newer.known.path = wallet;
    CHECK(wallet_open_ex(&handle, password, 2, NULL, NULL, &newer.known) ==
          WALLET_INVALID_ARGUMENT);
    CHECK(handle == NULL);
    CHECK(unlink(sealed) == 0);
    CHECK(wallet_encrypt_file_ex(password, 2, plain, sealed, &newer.known) ==
          WALLET_INVALID_ARGUMENT);
    CHECK(!exists(sealed));
    return 0;
}

int main(int argc, char **argv) {
    CHECK(argc == 2);
    snprintf(wallet, sizeof wallet, "%s/by-path.kvw", argv[1]);
    snprintf(plain, sizeof plain, "%s/by-path.plain", argv[1]);
    snprintf(sealed, sizeof sealed, "%s/by-path.sealed", argv[1]);
    snprintf(opened, sizeof opened, "%s/by-path.opened", argv[1]);
    snprintf(value_out, sizeof value_out, "%s/by-path.value", argv[1]);
    if (use_wallet() != 0 || use_file_encryption() != 0 || cancel_each() != 0 ||
        option_sizes() != 0)
        return 1;
    puts("by path ok");
    return 0;
}
