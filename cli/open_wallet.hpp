#pragma once

#include <kuvo/wallet.h>

#include <string>

#include "console.hpp"
#include "options.hpp"
#include "password.hpp"

// The wallet's name and password as the dialogue gave them (and the line
// that confirmed a new password). A wallet named by --wallet-file has its
// path here, and as its name in the messages.
struct WalletCredentials {
    std::string name;
    std::string path;  // empty: NAME.kvw in the program's wallet directory
    Password password;
    // The wallet is missing and is to be made by the command's first save
    // (MissingWallet::kWithCommand).
    bool missing = false;
};

// What becomes of a missing wallet that is to be created (asked at the
// terminal, or under --create): made now, empty; left to the command, whose
// first save makes it with its changes (`missing` is then set); or never
// made, as for a command that changes nothing.
enum class MissingWallet { kCreate, kWithCommand, kRefuse };

// The dialogue of open_wallet_interactively without the opening: asks for
// the wallet's name and password (or takes them from the options), and
// offers to create a missing wallet (or creates it under --create), as
// `missing` says. Returns 0 with `in` filled, or 1 after printing why not.
int ask_for_wallet(WalletCredentials &in, const Options &options,
                   MissingWallet missing = MissingWallet::kCreate);

// Says why a wallet could not be created: `status` from the engine, `error`
// the errno it left.
void report_create_failure(int status, int error);

// Says why the wallet `wallet` names could not be opened (or read):
// `status` from the engine, `error` the errno it left.
void report_open_failure(int status, int error, const WalletCredentials &wallet);

// Says that a file without a trailer (`what`: "wallet" or "file") could
// not be opened, and how to open it all the same.
void report_no_trailer(const char *what, const char *failure);

// Runs `attempt` with the engine's flags for reading a wallet or file
// (`what`): none at first, and once more with WALLET_TRUST_LEGACY when it
// found no trailer and --trust-legacy was given, after saying that its
// bytes could not be checked. Returns what the last attempt returned.
// (A file without a trailer has the format's own key: the first attempt
// costs little.)
template <class Attempt>
int read_trusting_as_told(const Options &options, const char *what, Attempt attempt);

// The options of an engine call on the wallet `in` names: its path, if it
// has one, `flags`, and the progress told to `progress` (NULL: none) with
// `progress_data`; a hardened key's derivation is shown (show_derivation).
wallet_options options_for(const WalletCredentials &in, unsigned flags, wallet_progress_fn progress,
                           void *progress_data);

// The wallet name an engine call is given for `in`: none for a wallet
// named by its path.
const char *wallet_name_of(const WalletCredentials &in);

// The key derivation --key-derivation asks for; NULL keeps the wallet's
// (a new wallet or file: the format's own).
const wallet_key_derivation *chosen_key_derivation(const Options &options);

// Whether a new password of `length` bytes can take the derivation asked
// for: libgcrypt's Argon2id takes no empty password. 0, or 1 after saying so.
int check_derivation_of_new_password(int length, const Options &options);

void say_unchecked(const char *what);

// A save that waits for another program says so, on standard error, so
// that the screen does not look like an open prompt (a wallet_wait_notice).
void say_waiting(void *);

template <class Attempt>
int read_trusting_as_told(const Options &options, const char *what, Attempt attempt) {
    int status = attempt(0u);
    if (status != WALLET_NO_TRAILER || !options.trust_legacy) return status;
    say_unchecked(what);
    return attempt(static_cast<unsigned>(WALLET_TRUST_LEGACY));
}

// Runs the dialogue (ask_for_wallet) and opens the wallet. Returns 0 with *handle_out set, or 1 after printing why not.
// `unchecked`, if given, tells whether the wallet was opened without a
// trailer, under --trust-legacy; `creating`, whether it is a new wallet
// that its close creates (WALLET_CREATE).
int open_wallet_interactively(wallet_handle **handle_out, const Options &options,
                              bool *unchecked = nullptr, bool *creating = nullptr);

// Reads a new password for --change-password: asked twice at the terminal,
// or taken once from the options' source. Returns 0 with the password in
// `out`, or 1 after printing why not.
int read_new_password(const Options &options, Password &out);

// A password from its source: asked at the terminal with `prompt`, or read
// from a file or descriptor without a word on the terminal. Returns 0, or 1
// after printing why not. How its line ended goes to *end_out when given.
int take_password(const PasswordSource &source, const char *prompt, char *buffer, int *length_out,
                  LineEnd *end_out = nullptr);

// Asks twice at the terminal for a new password, into `out`; 0 if the
// first answer meets check_new_password and both agree, else 1 after
// printing why not.
int ask_password_twice(const char *prompt, const char *again, Password &out);
