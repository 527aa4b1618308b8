// Where wallet files live: <home>/.config/kuvo/wallets/<application>/<name>.kvw
#pragma once

#include <optional>
#include <string>

namespace kuvo {

// The home directory of the real user, from the user database.
std::optional<std::string> home_directory();

// The application's wallet directory under `home`, ending in "/".
std::string wallet_directory_in(const std::string &home, const char *application_name);

// The application's wallet directory under the user's home, ending in "/";
// nothing without a home or for an application name that is not plain.
std::optional<std::string> wallet_directory(const char *application_name);

// A wallet name is one non-empty file-name component; anything that could
// make the name point elsewhere ("/", ".", "..") is refused, and so is the
// empty name (the hidden file ".kvw", which no listing shows).
bool is_plain_wallet_name(const char *wallet_name);

// An application name follows the wallet-name rule: each application's
// wallets stay in a directory of their own.
bool is_plain_application_name(const char *application_name);

// The path of the wallet file `wallet_name` in a wallet directory.
std::string wallet_file_in(const std::string &directory, const char *wallet_name);

// The wallet file path, or nothing when there is no home directory or the
// name is not a plain wallet name.
std::optional<std::string> build_wallet_path(const char *wallet_name, const char *application_name);

// Where an operation's wallet is: the file at `path` when the caller named
// one, else NAME.kvw in the application's directory under the home.
struct WalletPlace {
    const char *wallet_name = nullptr;
    const char *application_name = nullptr;
    const char *path = nullptr;

    bool in_home() const { return path == nullptr; }
    // The caller named a wallet: a non-empty path, or two plain names.
    bool usable() const;
    // The wallet file's path; nothing when it is in the home and there is
    // none (or the names are not plain).
    std::optional<std::string> file() const;
    // The same from the root: a handle saves where it was opened, though
    // its program changed its working directory meanwhile. Nothing (errno
    // set) when the working directory cannot be told.
    std::optional<std::string> file_from_root() const;
};

// Creates the directories below `home` down to and including `directory`
// (mode 0700: which wallets a user has is private too); directories that
// already exist are fine and keep their modes. Each directory made is on
// disk (flushed into its parent) before this returns; false (errno set) if
// that flush fails. A home that does not exist is not made on the user's
// behalf: false, and nothing is made.
bool create_directory_chain(const std::string &home, const std::string &directory);

}  // namespace kuvo
