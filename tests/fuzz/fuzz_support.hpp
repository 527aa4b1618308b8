// Shared by the fuzz targets: inputs are plaintext streams (header and body
// as they lie decrypted) that are encrypted under a known password before
// the engine sees them, so that the parsing behind the cipher is reached.
#pragma once

#include <kuvo/wallet.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kuvo::fuzz {

inline constexpr char kPassword[] = "fuzz";
inline constexpr size_t kPasswordLength = sizeof kPassword - 1;

// Salt, IV and the CBC encryption of `plain` (zero-padded to 16 bytes) under
// the key of kPassword and that salt; an input of whole 16-byte blocks is
// followed by the integrity trailer, so that files with and without one are
// reached (the same input one byte shorter gives the same stream bare), and
// one a byte short of whole blocks has a hardened key (the cheapest key
// block a reader accepts, and a "mac2" trailer).
std::string seal(const uint8_t *plain, size_t size);

// The plaintext stream of a file made by the engine: header and body, the
// trailer left out. `with_trailer` tells whether the file had one.
std::string unseal(const std::string &file, bool *with_trailer = nullptr);

// A private scratch directory for this process.
const std::string &scratch_directory();

// Options of an engine call that set these flags alone.
inline wallet_options flags_alone(unsigned flags) {
    wallet_options options = WALLET_OPTIONS_INIT;
    options.flags = flags;
    return options;
}

}  // namespace kuvo::fuzz
