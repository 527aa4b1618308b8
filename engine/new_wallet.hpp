// A wallet that is not on disk yet, and the one way it gets there: its
// folders made, its file written unnamed and linked under its name once,
// whole, never in place of a file that appeared there meanwhile.
// Creations of one name need no lock: the first to publish wins.
#pragma once

#include <functional>
#include <string>

#include "crypto.hpp"
#include "key_derivation.hpp"
#include "location.hpp"
#include "progress.hpp"
#include "status.hpp"

namespace kuvo {

struct NewWallet {
    std::string path;  // where it will appear
    // A wallet in the home goes into the application's directory, made
    // below `home` down to `folder` as needed; one named by path (both
    // empty) into a folder that exists already.
    std::string home, folder;
};

// Names the new wallet at `place` and derives its key (kKeySize bytes to
// `key_out`) from the password as `derivation` says, telling `progress`,
// its salt (kSaltSize bytes to `salt_out`) drawn now.
// WALLET_ALREADY_EXISTS, before any key is derived, when anything is at
// the name; WALLET_FILE_OPEN_FAILED without a home; the derivation's
// failures as WALLET_ENCRYPT_FAILED (a cancel stays WALLET_CANCELLED).
Status prepare_new_wallet(NewWallet &out, const WalletPlace &place, const char *password,
                          size_t password_length, const KeyDerivation &derivation,
                          const DerivationProgress &progress, unsigned char *key_out,
                          unsigned char *salt_out);

// Writes the whole file through `write` (given the new file's descriptor,
// at offset 0) and publishes it under `made.path`, flushed. Nothing is
// left under the name unless it all succeeds; WALLET_ALREADY_EXISTS when
// something is at the name, before `write` runs or when the file would be
// linked; otherwise `write`'s failure or WALLET_FILE_OPEN_FAILED.
Status publish_new_wallet(const NewWallet &made, const std::function<Status(int fd)> &write);

}  // namespace kuvo
