/* A program that uses the installed engine, as other programs would: C only,
 * through <kuvo/wallet.h>. Creates a wallet in the user's wallet directory
 * (run it under a temporary home), stores and reads entries, and encrypts
 * and decrypts a file in the directory given as its argument. */
#include <kuvo/wallet.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CHECK(condition)                                              \
    do {                                                              \
        if (!(condition)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            return 1;                                                 \
        }                                                             \
    } while (0)

static const char app[] = "kuvo-consumer", name[] = "consumer", password[] = "pw";

static int never_cancel(int percent, void *last) {
    *(int *)last = percent;
    return 0;
}

static int use_wallet(void) {
    wallet_handle *handle = NULL;
    CHECK(wallet_create(password, 2, name, app) == WALLET_OK);
    CHECK(wallet_open(&handle, password, 2, name, app) == WALLET_OK);
    CHECK(wallet_add_entry(handle, "a", 2, "one", 3) == WALLET_OK);
    CHECK(wallet_add_entry(handle, "b", 2, "two", 3) == WALLET_OK);
    CHECK(wallet_close(&handle) == WALLET_OK && handle == NULL);

    CHECK(wallet_open(&handle, "bad", 3, name, app) == WALLET_WRONG_PASSWORD);
    CHECK(wallet_open(&handle, password, 2, name, app) == WALLET_OK);
    wallet_entry entry;
    CHECK(wallet_find_entry(handle, "b", 2, &entry) == 1);
    CHECK(entry.value_size == 3 && memcmp(entry.value, "two", 3) == 0);
    CHECK(wallet_entry_count(handle) == 2);
    wallet_iterator it = {0};
    int seen = 0;
    while (wallet_next_entry(handle, &it)) ++seen;
    CHECK(seen == 2);
    CHECK(wallet_close(&handle) == WALLET_OK);

    int count = 0;
    char **names = wallet_list(app, &count);
    CHECK(count == 1 && strcmp(names[0], name) == 0);
    free(names[0]);
    free(names);
    CHECK(wallet_remove(name, app) == 0);
    return 0;
}

static int use_file_encryption(const char *dir) {
    char plain[4096], sealed[4096], opened[4096];
    snprintf(plain, sizeof plain, "%s/plain", dir);
    snprintf(sealed, sizeof sealed, "%s/sealed", dir);
    snprintf(opened, sizeof opened, "%s/opened", dir);
    FILE *out = fopen(plain, "wb");
    CHECK(out != NULL);
    for (int i = 0; i < 3000; ++i) fputc(i % 251, out);
    fclose(out);
    int last = 0;
    CHECK(encrypt_file(password, 2, plain, sealed, never_cancel, &last) == WALLET_OK);
    CHECK(last == 100);
    CHECK(decrypt_file(password, 2, sealed, opened, never_cancel, &last) == WALLET_OK);
    FILE *in = fopen(opened, "rb");
    CHECK(in != NULL);
    int i = 0, c;
    while ((c = fgetc(in)) != EOF) CHECK(c == i++ % 251);
    fclose(in);
    CHECK(i == 3000);
    return 0;
}

int main(int argc, char **argv) {
    CHECK(argc == 2);
    CHECK(wallet_format_version() == WALLET_FORMAT_VERSION);
    if (use_wallet() != 0 || use_file_encryption(argv[1]) != 0) return 1;
    puts("consumer ok");
    return 0;
}
