/* A program that uses the installed engine, as other programs would: C only,
 * through <kuvo/wallet.h>. Creates a wallet in the user's wallet directory
 * (run it under a temporary home), stores and reads entries, and encrypts
 * and decrypts a file in the directory given as its argument. */
#define _POSIX_C_SOURCE 200809L
#include <kuvo/wallet.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

/* Password sizes leave out the terminating zero (2 for "pw"), while the keys used below count it
   (2 for "a"). */
static const char app[] = "kuvo-consumer", name[] = "consumer", password[] = "pw";

/* `last` must point to an int. It keeps the latest percentage for the caller to check, and the 0
   returned lets the work go on. */
static int never_cancel(int percent, void *last) {
    *(int *)last = percent;
    return 0;
}

/* A failed CHECK returns at once, leaving the wallet on disk and the handle open, hence the
   temporary home. */
static int use_wallet(void) {
    wallet_handle *handle = NULL;
    CHECK(wallet_create(password, 2, name, app) == WALLET_OK);
    CHECK(wallet_open(&handle, password, 2, name, app) == WALLET_OK);
    CHECK(wallet_add_entry(handle, "a", 2, "one", 3) == WALLET_OK);
    CHECK(wallet_add_entry(handle, "b", 2, "two", 3) == WALLET_OK);
    /* Closing sets the handle back to NULL. The entries are then looked up through a new opening,
       not through the handle that added them. */
    CHECK(wallet_close(&handle) == WALLET_OK && handle == NULL);

    CHECK(wallet_open(&handle, "bad", 3, name, app) == WALLET_WRONG_PASSWORD);
    CHECK(wallet_open(&handle, password, 2, name, app) == WALLET_OK);
    wallet_entry entry;
    CHECK(wallet_find_entry(handle, "b", 2, &entry) == 1);
    /* The size is compared first because the value was stored as 3 bytes without a terminating
       zero. */
    CHECK(entry.value_size == 3 && memcmp(entry.value, "two", 3) == 0);
    CHECK(wallet_entry_count(handle) == 2);
    /* The iterator has to start zeroed; wallet_next_entry gives 0 once the entries run out, which
       ends the loop. */
    wallet_iterator it = {0};
    int seen = 0;
    while (wallet_next_entry(handle, &it)) ++seen;
    CHECK(seen == 2);
    CHECK(wallet_close(&handle) == WALLET_OK);

    /* Starts at -1, a value neither outcome gives, so the 1 checked below must have been written
       by the call. */
    int found = -1;
    CHECK(wallet_extract_entry(password, 2, name, app, "b", 2, -1, &found) == WALLET_OK);
    CHECK(found == 1);
    /* A missing key is no error: the status is still WALLET_OK and only `found`, now 0, tells. */
    CHECK(wallet_extract_entry(password, 2, name, app, "c", 2, -1, &found) == WALLET_OK);
    CHECK(wallet_is_path_key("q1/b", 5) == 1 && wallet_is_path_key("../b", 5) == 0);
    CHECK(found == 0);

    int count = 0;
    char **names = wallet_list(app, &count);
    /* Holds only if the application has no other wallet, so one left by an earlier run in the same
       home fails here. */
    CHECK(count == 1 && strcmp(names[0], name) == 0);
    /* The caller owns the array and each name in it, so both are freed. */
    free(names[0]);
    free(names);
    CHECK(wallet_remove(name, app) == 0);
    return 0;
}

/* The 3000 bytes use_file_encryption writes. */
static int file_holds_pattern(const char *path) {
    FILE *in = fopen(path, "rb");
    CHECK(in != NULL);
    /* `c` is an int so that EOF stays distinct from a byte of 255. */
    int i = 0, c;
    while ((c = fgetc(in)) != EOF) CHECK(c == i++ % 251);
    fclose(in);
    /* A file cut short matches the pattern up to its end, so the length needs its own check. */
    CHECK(i == 3000);
    return 0;
}

static int use_file_encryption(const char *dir) {
    char plain[4096], sealed[4096], opened[4096];
    snprintf(plain, sizeof plain, "%s/plain", dir);
    snprintf(sealed, sizeof sealed, "%s/sealed", dir);
    snprintf(opened, sizeof opened, "%s/opened", dir);
    FILE *out = fopen(plain, "wb");
    CHECK(out != NULL);
    /* The period of 251 does not divide a block of 256 or 4096 bytes, so a misplaced block shows:
       byte 256 is 5, not 0. */
    for (int i = 0; i < 3000; ++i) fputc(i % 251, out);
    /* Closing flushes the buffered bytes; the engine opens the file by its path and would
       otherwise miss them. */
    fclose(out);
    int last = 0;
    CHECK(wallet_encrypt_file(password, 2, plain, sealed, never_cancel, &last) == WALLET_OK);
    CHECK(last == 100);
    CHECK(wallet_decrypt_file(password, 2, sealed, opened, never_cancel, &last) == WALLET_OK);
    CHECK(file_holds_pattern(opened) == 0);
    /* The first names still do the same, for programs written for them. */
    progress_callback callback = never_cancel;
    /* With the first results gone, the second round cannot pass on files left from the first. */
    CHECK(unlink(sealed) == 0 && unlink(opened) == 0);
    CHECK(encrypt_file(password, 2, plain, sealed, callback, &last) == WALLET_OK);
    CHECK(decrypt_file(password, 2, sealed, opened, callback, &last) == WALLET_OK);
    CHECK(file_holds_pattern(opened) == 0);
    return 0;
}

/* A pipe that carries `bytes` and is then closed by its writer. */
static int pipe_carrying(const char *bytes, int *read_end) {
    int ends[2];
    CHECK(pipe(ends) == 0);
    /* Nobody reads yet, so `bytes` must fit in the pipe's buffer or this write would block
       forever. */
    CHECK(write(ends[1], bytes, strlen(bytes)) == (ssize_t)strlen(bytes));
    /* Without this close a reader that wants more bytes than were written would wait instead of
       seeing the end. */
    close(ends[1]);
    *read_end = ends[0];
    return 0;
}

static int use_descriptors(const char *dir) {
    wallet_handle *handle = NULL;
    int fd = -1;
    CHECK(wallet_create(password, 2, "descriptors", app) == WALLET_OK);
    CHECK(wallet_open(&handle, password, 2, "descriptors", app) == WALLET_OK);
    /* Fewer bytes than announced: nothing is added. */
    CHECK(pipe_carrying("short", &fd) == 0);
    /* "short" has 5 bytes and 6 are announced, so the pipe ends one byte early. */
    CHECK(wallet_add_entry_from_fd(handle, "p", 2, fd, 6) == WALLET_FILE_OPEN_FAILED);
    close(fd);
    CHECK(wallet_entry_count(handle) == 0 && wallet_has_entry(handle, "p", 2) == 0);
    /* Exactly the bytes announced. */
    CHECK(pipe_carrying("exact", &fd) == 0);
    CHECK(wallet_add_entry_from_fd(handle, "p", 2, fd, 5) == WALLET_OK);
    close(fd);
    /* A regular file. */
    char path[4096];
    snprintf(path, sizeof path, "%s/regular", dir);
    FILE *out = fopen(path, "wb");
    CHECK(out != NULL);
    for (int i = 0; i < 100000; ++i) fputc(i % 253, out);
    fclose(out);
    fd = open(path, O_RDONLY);
    CHECK(fd >= 0);
    CHECK(wallet_add_entry_from_fd(handle, "r", 2, fd, 100000) == WALLET_OK);
    close(fd);
    CHECK(wallet_add_entry_from_fd(NULL, "x", 2, 0, 0) == WALLET_INVALID_ARGUMENT);
    CHECK(wallet_close(&handle) == WALLET_OK);

    CHECK(wallet_open(&handle, password, 2, "descriptors", app) == WALLET_OK);
    wallet_entry entry;
    CHECK(wallet_find_entry(handle, "p", 2, &entry) == 1);
    CHECK(entry.value_size == 5 && memcmp(entry.value, "exact", 5) == 0);
    CHECK(wallet_find_entry(handle, "r", 2, &entry) == 1 && entry.value_size == 100000);
    /* The cast matters where char is signed: byte 200 would read as -56 and never equal the
       expected 200. */
    for (int i = 0; i < 100000; ++i) CHECK((unsigned char)entry.value[i] == i % 253);
    CHECK(wallet_entry_count(handle) == 2);
    CHECK(wallet_close(&handle) == WALLET_OK);
    CHECK(wallet_remove("descriptors", app) == 0);
    return 0;
}

/* Told by the opening and the save: first 0, then more, the whole at the end. */
struct told {
    int calls;
    /* last_done turns into UINT64_MAX, and stays so, once the progress fails to grow. */
    uint64_t last_done, last_total;
};

static int note_progress(uint64_t done, uint64_t total, void *told) {
    struct told *t = told;
    /* The first call is exempt, as its 0 is not above the initial 0. After that each must grow: 0,
       10, 10 marks the third call, and the comparison with the total then fails. */
    if (t->calls++ > 0 && done <= t->last_done) t->last_done = UINT64_MAX; /* went back */
    if (t->last_done != UINT64_MAX) t->last_done = done;
    t->last_total = total;
    return 0;
}

static int use_progress(void) {
    wallet_handle *handle = NULL;
    struct told saved = {0}, opened = {0}, empty = {0};
    wallet_options options = WALLET_OPTIONS_INIT;
    options.progress = note_progress;
    options.progress_data = &saved;
    CHECK(wallet_create(password, 2, "progress", app) == WALLET_OK);
    CHECK(wallet_open_ex(&handle, password, 2, "progress", app, &options) == WALLET_OK);
    /* The open wallet still reports to &saved, so the struct is cleared in place to drop the calls
       made by the opening. */
    saved = empty; /* the save's alone */
    CHECK(wallet_add_entry(handle, "a", 2, "one", 3) == WALLET_OK);
    CHECK(wallet_close(&handle) == WALLET_OK);
    /* Checked only after the close, so it covers the save whether the add or the close makes it. */
    CHECK(saved.calls >= 2 && saved.last_total != 0 && saved.last_done == saved.last_total);
    options.progress_data = &opened;
    CHECK(wallet_open_ex(&handle, password, 2, "progress", app, &options) == WALLET_OK);
    CHECK(opened.calls >= 2 && opened.last_done == saved.last_total);
    CHECK(wallet_close(&handle) == WALLET_OK);
    CHECK(wallet_remove("progress", app) == 0);
    return 0;
}

/* The version three ways, printed for the script to compare with the
 * pkg-config and CMake packages; and a phrase for every status. */
static int describe_library(void) {
    char expected[64];
    snprintf(expected, sizeof expected, "%d.%d.%d", KUVO_WALLET_VERSION_MAJOR,
             KUVO_WALLET_VERSION_MINOR, KUVO_WALLET_VERSION_PATCH);
    CHECK(strcmp(expected, KUVO_WALLET_VERSION_STRING) == 0);
    CHECK(strcmp(expected, wallet_library_version()) == 0);
    printf("version %s\n", wallet_library_version());
    /* Goes one past each end of the known statuses. It relies on WALLET_CANCELLED being the last
       one; a status added after it would need a new bound here. */
    for (int status = -1; status <= WALLET_CANCELLED + 1; ++status) {
        const char *phrase = wallet_status_string(status);
        CHECK(phrase != NULL && phrase[0] != '\0');
        int known = status >= WALLET_OK && status <= WALLET_CANCELLED;
        /* Works both ways: a known status must not get the fallback phrase, and an unknown one
           must. */
        CHECK(known == (strcmp(phrase, "unknown status") != 0));
        printf("status %d: %s\n", status, phrase);
    }
    return 0;
}

int main(int argc, char **argv) {
    CHECK(argc == 2);
    /* Compares the linked library with the header this program was compiled against. */
    CHECK(wallet_format_version() == WALLET_FORMAT_VERSION);
    /* The first failure skips the rest, so "consumer ok" is printed only after every part has
       passed. */
    if (describe_library() != 0 || use_wallet() != 0 || use_file_encryption(argv[1]) != 0 ||
        use_descriptors(argv[1]) != 0 || use_progress() != 0)
        return 1;
    puts("consumer ok");
    return 0;
}
