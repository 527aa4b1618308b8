/* A program built against the engine before its symbols had versions (see
 * unversioned_engine.c): run on this engine, each call must reach the real
 * function. */
#include <kuvo/wallet.h>

#include <stdio.h>

int main(void) {
    int found = -1;
    if (wallet_format_version() != WALLET_FORMAT_VERSION ||
        wallet_extract_entry("pw", 2, NULL, "app", "k", 2, -1, &found) != WALLET_INVALID_ARGUMENT ||
        encrypt_file(NULL, 0, "a", "b", NULL, NULL) != WALLET_INVALID_ARGUMENT) {
        fputs("old_program: a call did not reach the engine\n", stderr);
        return 1;
    }
    puts("old program ok");
    return 0;
}
