#include "open_wallet.hpp"

#include <cstdio>
#include <cstring>

#include "application.hpp"
#include "console.hpp"

namespace {

// The three line buffers of the dialogue; the passwords are wiped however
// the dialogue ends.
struct DialogueBuffers {
    char name[kLineBufferSize] = {};
    char password[kLineBufferSize] = {};
    char confirmation[kLineBufferSize] = {};
    int password_length = 0;

    DialogueBuffers() = default;
    DialogueBuffers(const DialogueBuffers &) = delete;
    DialogueBuffers &operator=(const DialogueBuffers &) = delete;
    ~DialogueBuffers() {
        wipe_secret(password, sizeof password);
        wipe_secret(confirmation, sizeof confirmation);
    }
};

// Reads the answer's first character, then discards everything up to and
// including the next newline whatever the answer was: Enter alone is an
// answer, and the line after it is discarded.
int read_answer() {
    std::fflush(stdout);
    int answer = std::getchar();
    if (answer == EOF) return answer;
    for (int c = std::getchar(); c != '\n' && c != EOF;) c = std::getchar();
    return answer;
}

int ask_password(const char *prompt, char *buffer, int *length_out) {
    std::printf("%s", prompt);
    if (read_password(buffer, length_out) != 0) return 1;
    std::puts("");  // echo was off, so the user's newline was not shown
    return 0;
}

int create_interactively(DialogueBuffers &in) {
    print_quoted("wallet \"%s\" does not exist,do you want to create it?(y/n): ", in.name);
    if (read_answer() != 'y') {
        std::puts("volume not created per user request");
        return 1;
    }
    if (ask_password("enter wallet password: ", in.password, &in.password_length) != 0) return 1;
    if (ask_password("re enter wallet password: ", in.confirmation, nullptr) != 0) return 1;
    if (std::strcmp(in.password, in.confirmation) != 0) {
        std::puts("passwords did not match");
        return 1;
    }
    if (wallet_create(in.password, static_cast<size_t>(in.password_length), in.name,
                      APPLICATION_NAME) != WALLET_OK) {
        std::puts("failed to create wallet");
        return 1;
    }
    return 0;
}

}  // namespace

int open_wallet_interactively(wallet_handle **handle_out) {
    DialogueBuffers in;
    std::printf("%s", "enter wallet name: ");
    read_line(in.name, nullptr);
    if (wallet_exists(in.name, APPLICATION_NAME) != 0) {
        if (create_interactively(in) != 0) return 1;
    } else if (ask_password("enter wallet password: ", in.password, &in.password_length) != 0) {
        return 1;
    }
    if (wallet_open(handle_out, in.password, static_cast<size_t>(in.password_length), in.name,
                    APPLICATION_NAME) != WALLET_OK) {
        std::puts("wrong password,failed to open wallet");
        return 1;
    }
    return 0;
}
