// The first steps of every reading of a wallet file: open it by name,
// derive its key and decrypt its header.
#pragma once

#include <cstddef>

#include "crypto.hpp"
#include "posix_file.hpp"
#include "status.hpp"

namespace kuvo {

// Opens the application's wallet file `wallet_name` into `file`, reads its
// preamble as stored into preamble_out (64 bytes), derives its key into
// key_out (32 bytes) and decrypts its header into header_out; `cipher` is
// then ready for the body. WALLET_FILE_OPEN_FAILED (errno set) when the file
// cannot be opened or read; WALLET_DECRYPT_FAILED when no key or header
// could be worked out of it. The magic and version are the caller's to test.
Status open_wallet_for_reading(const char *wallet_name, const char *application_name,
                               const char *password, size_t password_length,
                               FileDescriptor &file, Cipher &cipher,
                               unsigned char *preamble_out, unsigned char *key_out,
                               wallet_header &header_out);

}  // namespace kuvo
