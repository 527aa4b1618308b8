/*
 * kuvo_crypt: encrypts or decrypts one file with the kuvo_wallet engine.
 *
 *     kuvo_crypt encrypt SOURCE DESTINATION
 *     kuvo_crypt decrypt SOURCE DESTINATION
 *
 * The password is the first line of standard input; on a terminal it is
 * asked for with echo off. Progress is drawn on standard error when that is
 * a terminal. DESTINATION must not exist. Exit status: 0, or 1 after a
 * message.
 */
#define _DEFAULT_SOURCE
#include <kuvo/wallet.h>

#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static int draw_progress(int percent, void *user_data) {
    (void)user_data;
    int filled = percent / 4;
    fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "#########################", 25 - filled, "",
            percent);
    if (percent == 100) fputc('\n', stderr);
    return 0; /* never cancel */
}

static int quiet_progress(int percent, void *user_data) {
    (void)percent;
    (void)user_data;
    return 0;
}

/* Reads one line into buffer without its newline; with echo off when
 * standard input is a terminal. Returns its length, or -1. */
static int read_password(char *buffer, size_t size) {
    struct termios saved, quiet;
    int on_terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (on_terminal) {
        fputs("password: ", stderr);
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    char *line = fgets(buffer, (int)size, stdin);
    if (on_terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputc('\n', stderr);
    }
    if (line == NULL) return -1;
    size_t length = strcspn(buffer, "\n");
    buffer[length] = '\0';
    return (int)length;
}

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "encrypt") != 0 && strcmp(argv[1], "decrypt") != 0)) {
        fprintf(stderr, "usage: %s encrypt|decrypt SOURCE DESTINATION\n", argv[0]);
        return 1;
    }
    char password[512];
    int length = read_password(password, sizeof password);
    if (length < 0) {
        fputs("no password given\n", stderr);
        return 1;
    }
    wallet_progress_callback progress = isatty(STDERR_FILENO) ? draw_progress : quiet_progress;
    int status = strcmp(argv[1], "encrypt") == 0
                     ? wallet_encrypt_file(password, (size_t)length, argv[2], argv[3], progress,
                                           NULL)
                     : wallet_decrypt_file(password, (size_t)length, argv[2], argv[3], progress,
                                           NULL);
    explicit_bzero(password, sizeof password);
    if (status == WALLET_WRONG_PASSWORD) {
        fputs("wrong password\n", stderr);
        return 1;
    }
    if (status != WALLET_OK) {
        fprintf(stderr, "%s failed (status %d)\n", argv[1], status);
        return 1;
    }
    return 0;
}
