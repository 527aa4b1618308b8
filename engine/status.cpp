// Words for the status codes, and the library's version.
#include <kuvo/wallet.h>

#include <cstddef>

namespace {

// Indexed by status code; "unknown status" for anything outside.
constexpr const char *kStatusPhrases[] = {
    "success",                                    // WALLET_OK
    "wrong password or not a wallet",             // WALLET_WRONG_PASSWORD
    "wallet already exists",                      // WALLET_ALREADY_EXISTS
    "cipher could not be opened",                 // WALLET_CIPHER_OPEN_FAILED
    "key was refused",                            // WALLET_SET_KEY_FAILED
    "IV was refused",                             // WALLET_SET_IV_FAILED
    "encryption failed",                          // WALLET_ENCRYPT_FAILED
    "decryption failed or wallet damaged",        // WALLET_DECRYPT_FAILED
    "file could not be opened, read or written",  // WALLET_FILE_OPEN_FAILED
    "out of memory",                              // WALLET_OUT_OF_MEMORY
    "invalid argument",                           // WALLET_INVALID_ARGUMENT
    "unsupported wallet version",                 // WALLET_UNSUPPORTED_VERSION
    "key derivation failed",                      // WALLET_KEY_DERIVATION_FAILED
    "wallet was changed by another program",      // WALLET_CHANGED_ELSEWHERE
    "output could not be written",                // WALLET_OUTPUT_FAILED
    "file has no integrity trailer",              // WALLET_NO_TRAILER
    "saved, but the folder was not flushed",      // WALLET_SAVED_UNFLUSHED
    "cancelled",                                  // WALLET_CANCELLED
};
constexpr int kStatusCount = sizeof kStatusPhrases / sizeof kStatusPhrases[0];
static_assert(kStatusCount == WALLET_CANCELLED + 1, "a phrase for every status");

}  // namespace

extern "C" {

const char *wallet_status_string(int status) {
    if (status < 0 || status >= kStatusCount) return "unknown status";
    return kStatusPhrases[status];
}

const char *wallet_library_version(void) { return KUVO_WALLET_VERSION_STRING; }

}  // extern "C"
