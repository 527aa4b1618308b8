/* Encrypts or decrypts one file with the engine's file functions, for the
 * tests that run them in a process of their own (under a preload library):
 *
 *     crypt_file encrypt|decrypt PASSWORD SOURCE DESTINATION
 *
 * Exit status 0, or the engine's status code. */
#include <kuvo/wallet.h>

#include <stdio.h>
#include <string.h>

static int go_on(int percent, void *user_data) {
    (void)percent;
    (void)user_data;
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5 || (strcmp(argv[1], "encrypt") != 0 && strcmp(argv[1], "decrypt") != 0)) {
        fprintf(stderr, "usage: %s encrypt|decrypt PASSWORD SOURCE DESTINATION\n", argv[0]);
        return 125;
    }
    const char *password = argv[2];
    int status = strcmp(argv[1], "encrypt") == 0
                     ? encrypt_file(password, strlen(password), argv[3], argv[4], go_on, NULL)
                     : decrypt_file(password, strlen(password), argv[3], argv[4], go_on, NULL);
    if (status != WALLET_OK) fprintf(stderr, "%s: %s\n", argv[1], wallet_status_string(status));
    return status;
}
