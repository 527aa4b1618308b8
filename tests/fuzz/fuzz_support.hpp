// Shared by the fuzz targets: inputs are plaintext streams (header and body
// as they lie decrypted) that are encrypted under a known password before
// the engine sees them, so that the parsing behind the cipher is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kuvo::fuzz {

inline constexpr char kPassword[] = "fuzz";
inline constexpr size_t kPasswordLength = sizeof kPassword - 1;

// Salt, IV and the CBC encryption of `plain` (zero-padded to 16 bytes) under
// the key of kPassword and that salt.
std::string seal(const uint8_t *plain, size_t size);

// The plaintext stream of a file made by the engine: header and body.
std::string unseal(const std::string &file);

// A private scratch directory for this process.
const std::string &scratch_directory();

}  // namespace kuvo::fuzz
