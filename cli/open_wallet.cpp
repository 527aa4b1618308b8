#include "open_wallet.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "application.hpp"
#include "console.hpp"
#include "progress.hpp"
#include "new_password.hpp"

namespace {

// Reads the answer's first character, then discards everything up to and
// including the next newline whatever the answer was: Enter alone is an
// answer, and the line after it is discarded.
int read_answer() {
    FILE *in = console().input;
    std::fflush(console().output);
    int answer = std::getc(in);
    if (answer == EOF) return answer;
    for (int c = std::getc(in); c != '\n' && c != EOF;) c = std::getc(in);
    return answer;
}

int ask_password(const char *prompt, char *buffer, int *length_out, LineEnd *end_out = nullptr) {
    erase_progress_line();  // a question never shares the line
    std::fputs(prompt, console().output);
    if (read_password(buffer, length_out, end_out) != 0) return 1;
    // Echo was off, so the user's newline was not shown. The line is ended
    // on the screen before any work starts: a command that then waits must
    // not look like a prompt still open.
    std::fputc('\n', console().output);
    std::fflush(console().output);
    return 0;
}

// Why the engine failed: the system's reason for a file that could not be
// opened, read or written, else the status's own phrase.
std::string failure_reason(int status, int error) {
    if (status == WALLET_FILE_OPEN_FAILED && error != 0) return std::strerror(error);
    return wallet_status_string(status);
}

// Makes a missing wallet now, or leaves it to the command (see
// MissingWallet). A wallet another program created since wallet_exists said
// there was none is the wallet asked for: it is opened with this password.
int create_wallet(WalletCredentials &in, const Options &options, MissingWallet missing) {
    if (check_derivation_of_new_password(in.password.length, options) != 0) return 1;
    if (missing == MissingWallet::kWithCommand) {
        in.missing = true;
        return 0;
    }
    errno = 0;
    wallet_options creation = options_for(in, 0, nullptr, nullptr);
    creation.key_derivation = chosen_key_derivation(options);
    int status = wallet_create_ex(in.password.text, in.password.size(), wallet_name_of(in),
                                  APPLICATION_NAME, &creation);
    const int error = errno;
    if (status != WALLET_OK && status != WALLET_ALREADY_EXISTS) {
        report_create_failure(status, error);
        return 1;
    }
    return 0;
}

int create_interactively(WalletCredentials &in, const Options &options, MissingWallet missing) {
    ask_quoted("wallet \"%s\" does not exist,do you want to create it?(y/n): ", in.name.c_str());
    if (read_answer() != 'y') {
        say("volume not created per user request");
        return 1;
    }
    if (ask_password_twice("enter wallet password: ", "re enter wallet password: ", in.password) !=
        0)
        return 1;
    return create_wallet(in, options, missing);
}

// Whether there is a file where the wallet is (through a link, the file it
// leads to), as wallet_exists tells it of a wallet in the home.
bool wallet_is_there(const WalletCredentials &in) {
    if (in.path.empty()) return wallet_exists(in.name.c_str(), APPLICATION_NAME) == 0;
    struct stat info;
    return ::stat(in.path.c_str(), &info) == 0;
}

// The wallet's password, and the wallet itself when it is missing: the
// designed question at the terminal, creation without a question under
// --create, and a refusal when a script gave the password but not --create
// or when the command creates nothing.
int find_or_create(WalletCredentials &in, const Options &options, MissingWallet missing) {
    bool exists = wallet_is_there(in);
    if (!exists && (!options.create || missing == MissingWallet::kRefuse)) {
        if (options.password.kind == PasswordSource::kTerminal && missing != MissingWallet::kRefuse)
            return create_interactively(in, options, missing);
        print_quoted("wallet \"%s\" does not exist\n", in.name.c_str());
        return 1;
    }
    LineEnd end = LineEnd::kNewline;
    // The line of a new password is looked past its 512th character; an
    // existing wallet's is read exactly as designed.
    if (take_password(options.password, "enter wallet password: ", in.password.text,
                      &in.password.length, exists ? nullptr : &end) != 0)
        return 1;
    if (exists) return 0;
    if (check_new_password(in.password.text, in.password.length, end) != 0) return 1;
    return create_wallet(in, options, missing);
}

// The handle of a wallet its close creates; a wallet another program
// created meanwhile is opened instead, as create_wallet does.
int open_new(wallet_handle **handle_out, const WalletCredentials &in, const Options &options,
             bool &created) {
    errno = 0;
    wallet_options creation = options_for(in, WALLET_CREATE, HandleProgress::told, nullptr);
    creation.key_derivation = chosen_key_derivation(options);
    int status = wallet_open_ex(handle_out, in.password.text, in.password.size(),
                                wallet_name_of(in), APPLICATION_NAME, &creation);
    created = status == WALLET_OK;
    if (status == WALLET_OK || status == WALLET_ALREADY_EXISTS) return WALLET_OK;
    report_create_failure(status, errno);
    return status;
}

}  // namespace

void say_waiting(void *) {
    say_to(stderr, "waiting for another program to finish with the wallet");
}

int take_password(const PasswordSource &source, const char *prompt, char *buffer, int *length_out,
                  LineEnd *end_out) {
    if (source.kind == PasswordSource::kTerminal)
        return ask_password(prompt, buffer, length_out, end_out);
    return read_password_from(source, prompt, buffer, length_out, end_out);
}

int ask_password_twice(const char *prompt, const char *again, Password &out) {
    LineEnd end = LineEnd::kNewline;
    if (ask_password(prompt, out.text, &out.length, &end) != 0) return 1;
    // Refused before the second question, which would take the rest of the
    // line as its answer.
    if (check_new_password(out.text, out.length, end) != 0) return 1;
    // The user's choice, pointed out on the terminal; the dialogue goes on.
    if (out.length == 0)
        std::fputs("the password is empty: anyone can open this wallet\n", console().output);
    if (ask_password(again, out.confirmation, nullptr) != 0) return 1;
    if (std::strcmp(out.text, out.confirmation) != 0) {
        say("passwords did not match");
        return 1;
    }
    return 0;
}

namespace {

// A wallet of another version is named by it, so that its owner does not
// go on trying passwords: the password was right. Its header is read once
// more for the number, which no other call hands back; a header that no
// longer reads leaves the number out.
void report_unsupported_version(const WalletCredentials &wallet) {
    const int version = wallet_header_version(wallet_name_of(wallet), APPLICATION_NAME,
                                              wallet.password.text, wallet.password.size());
    const std::string which = version >= 0 ? std::to_string(version) + " " : "";
    say(("wallet version " + which + "is not supported,failed to open wallet").c_str());
}

}  // namespace

// "wrong password" when it is the password, or the file is no wallet at
// all; the version when the password is right but the wallet is of a
// version this program cannot read; "damaged" when the password is right
// but the bytes are not those that were saved, or the file's length fits
// no wallet; a wallet that cannot be read at all (permissions, an I/O
// error, memory) says why.
void report_open_failure(int status, int error, const WalletCredentials &wallet) {
    if (status == WALLET_WRONG_PASSWORD) {
        say("wrong password,failed to open wallet");
        return;
    }
    if (status == WALLET_UNSUPPORTED_VERSION) {
        report_unsupported_version(wallet);
        return;
    }
    if (status == WALLET_DECRYPT_FAILED) {
        say("wallet is damaged,failed to open wallet");
        return;
    }
    if (status == WALLET_NO_TRAILER) {
        report_no_trailer("wallet", "failed to open wallet");
        return;
    }
    say(("failed to open wallet: " + failure_reason(status, error)).c_str());
}

void report_create_failure(int status, int error) {
    // The engine refuses a name with a "/", "." and ".." (and the empty
    // name, which is never asked for).
    const std::string reason = status == WALLET_INVALID_ARGUMENT
                                   ? "the name is not a plain file name"
                               : status == WALLET_ALREADY_EXISTS
                                   ? "another program created it meanwhile"
                                   : failure_reason(status, error);
    say(("failed to create wallet: " + reason).c_str());
}

void report_no_trailer(const char *what, const char *failure) {
    say((std::string(what) + " has no integrity trailer," + failure).c_str());
    say("(its bytes cannot be checked; to open it all the same, once: --trust-legacy, and a "
        "save adds a trailer)");
}

void say_unchecked(const char *what) {
    say((std::string(what) + " has no integrity trailer: its bytes could not be checked").c_str());
}

wallet_options options_for(const WalletCredentials &in, unsigned flags, wallet_progress_fn progress,
                           void *progress_data) {
    wallet_options options = WALLET_OPTIONS_INIT;
    options.path = in.path.empty() ? nullptr : in.path.c_str();
    options.flags = flags;
    options.progress = progress;
    options.progress_data = progress_data;
    options.derivation_progress = show_derivation;
    return options;
}

const char *wallet_name_of(const WalletCredentials &in) {
    return in.path.empty() ? in.name.c_str() : nullptr;
}

const wallet_key_derivation *chosen_key_derivation(const Options &options) {
    static const wallet_key_derivation kPbkdf2 = {WALLET_KEY_DERIVATION_PBKDF2, 0, 0, 0};
    static const wallet_key_derivation kArgon2id = {WALLET_KEY_DERIVATION_ARGON2ID,
                                                    WALLET_ARGON2ID_PASSES,
                                                    WALLET_ARGON2ID_MEMORY_KIB,
                                                    WALLET_ARGON2ID_LANES};
    switch (options.key_derivation) {
        case Options::KeyDerivation::kPbkdf2: return &kPbkdf2;
        case Options::KeyDerivation::kArgon2id: return &kArgon2id;
        case Options::KeyDerivation::kKept: break;
    }
    return nullptr;
}

int check_derivation_of_new_password(int length, const Options &options) {
    if (length != 0 || options.key_derivation != Options::KeyDerivation::kArgon2id) return 0;
    say("an empty password cannot be hardened with argon2id");
    return 1;
}

int ask_for_wallet(WalletCredentials &in, const Options &options, MissingWallet missing) {
    if (!options.wallet_file.empty()) {
        in.path = options.wallet_file;
        in.name = options.wallet_file;
    } else if (options.has_wallet_name) {
        in.name = options.wallet_name;
    } else {
        char name[kLineBufferSize];
        std::fputs("enter wallet name: ", console().output);
        read_line(name, nullptr);
        in.name = name;
    }
    // End of input, Enter alone and --wallet "" name no wallet: nothing
    // further is asked and nothing is created.
    if (in.name.empty()) {
        say("failed to read wallet name");
        return 1;
    }
    return find_or_create(in, options, missing);
}

int open_wallet_interactively(wallet_handle **handle_out, const Options &options, bool *unchecked,
                              bool *creating) {
    WalletCredentials in;
    if (ask_for_wallet(in, options, MissingWallet::kWithCommand) != 0) return 1;
    bool created = false;
    if (in.missing && open_new(handle_out, in, options, created) != WALLET_OK) return 1;
    if (creating != nullptr) *creating = created;
    if (created) {
        if (unchecked != nullptr) *unchecked = false;
        return 0;  // nothing to wait for: creations of one name take no lock
    }
    int status = read_trusting_as_told(options, "wallet", [&](unsigned flags) {
        if (unchecked != nullptr) *unchecked = flags != 0;
        errno = 0;
        HandleProgress opening("opening wallet");
        const wallet_options opened = options_for(in, flags, HandleProgress::told, nullptr);
        return wallet_open_ex(handle_out, in.password.text, in.password.size(), wallet_name_of(in),
                              APPLICATION_NAME, &opened);
    });
    if (status != WALLET_OK) {
        report_open_failure(status, errno, in);
        return 1;
    }
    wallet_set_wait_notice(*handle_out, say_waiting, nullptr);
    return 0;
}

int read_new_password(const Options &options, Password &out) {
    if (options.new_password.kind == PasswordSource::kTerminal)
        return ask_password_twice("enter new wallet password: ", "re enter new wallet password: ",
                                  out);
    LineEnd end = LineEnd::kNewline;
    if (read_password_from(options.new_password, "enter new wallet password: ", out.text,
                           &out.length, &end) != 0)
        return 1;
    return check_new_password(out.text, out.length, end);
}
