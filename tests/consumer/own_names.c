/* A program with an encrypt_file, a decrypt_file and a progress_callback of
 * its own, as a program may well have: with KUVO_WALLET_NO_SHORT_NAMES it
 * includes <kuvo/wallet.h> and links the engine, static or shared, without a
 * clash, and its own functions stay its own. */
#define KUVO_WALLET_NO_SHORT_NAMES
#include <kuvo/wallet.h>

#include <stdio.h>
#include <string.h>

typedef const char *progress_callback;

int encrypt_file(progress_callback what) { return strcmp(what, "mine") == 0 ? 42 : -1; }
int decrypt_file(void) { return 43; }

int main(void) {
    if (encrypt_file("mine") != 42 || decrypt_file() != 43) {
        fputs("own_names: the program's own functions were replaced\n", stderr);
        return 1;
    }
    /* The engine's functions, under their documented names. */
    if (wallet_encrypt_file(NULL, 0, "a", "b", NULL, NULL) != WALLET_INVALID_ARGUMENT ||
        wallet_decrypt_file(NULL, 0, "a", "b", NULL, NULL) != WALLET_INVALID_ARGUMENT) {
        fputs("own_names: the engine's file functions misbehave\n", stderr);
        return 1;
    }
    puts("own names ok");
    return 0;
}
