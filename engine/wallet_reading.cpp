/*
 * Builds the wallet's path, opens it and hands the descriptor on for key and header work, stopping
 * at the first failure and reporting it under one of two codes.
 */
#include "wallet_reading.hpp"

#include <fcntl.h>

#include "location.hpp"

namespace kuvo {

Status open_wallet_for_reading(const char *wallet_name, const char *application_name,
                               const char *password, size_t password_length,
                               FileDescriptor &file, Cipher &cipher,
                               unsigned char *preamble_out, unsigned char *key_out,
                               wallet_header &header_out) {
    auto path = build_wallet_path(wallet_name, application_name);
    if (!path) return Status::failed(WALLET_FILE_OPEN_FAILED);
    // The descriptor is the caller's, so it still holds the open file when the step below fails.
    file = open_file(*path, O_RDONLY);
    if (!file.valid()) return Status::failed(WALLET_FILE_OPEN_FAILED);
    // Until here the preamble, key and header outputs are untouched.
    Status status = cipher_for_existing_file(cipher, preamble_out, key_out, password,
                                             password_length, file.get(), header_out);
    // A file that could not be read says so; anything else is no wallet.
    return status.code() == WALLET_FILE_OPEN_FAILED ? status : status.as(WALLET_DECRYPT_FAILED);
}

}  // namespace kuvo
