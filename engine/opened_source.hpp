// A file the engine wrote (a wallet or an encrypted file), opened for
// reading: its descriptor, what lies around its body (the preamble before
// it, the tail after it), its key and its decrypted header. Every reader of
// such a file starts here; what differs between them is only what they
// then do with the body.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto.hpp"
#include "location.hpp"
#include "posix_file.hpp"
#include "secure_memory.hpp"
#include "status.hpp"
#include "trailer.hpp"

namespace kuvo {

// Salt, IV and encrypted header, in file order.
struct Preamble {
    unsigned char bytes[kPreambleSize] = {};
    unsigned char *salt() { return bytes; }
    unsigned char *iv() { return bytes + kSaltSize; }
    unsigned char *header() { return bytes + kSaltSize + kIvSize; }
    const unsigned char *salt() const { return bytes; }
    const unsigned char *iv() const { return bytes + kSaltSize; }
    // The ciphertext block before the body: the IV of its decryption.
    const unsigned char *chain() const { return bytes + kPreambleSize - kIvSize; }
};

struct OpenedSource {
    FileDescriptor file;
    struct stat info = {};
    Preamble preamble;  // as stored
    FileLayout layout;  // where the body ends, and the tail after it
    WipedBytes<kKeySize> key;
    wallet_header header;  // decrypted

    // The bytes the pieces cover: the preamble, the body and the key block.
    uint64_t covered() const {
        return kPreambleSize + layout.body_length + layout.key_block_size();
    }
    // The preamble and the body: the end of the CBC stream.
    uint64_t stream_end() const { return kPreambleSize + layout.body_length; }
    // Whether the password decrypted the header's magic (a file too short
    // to hold its preamble was refused before).
    bool shows_magic() const { return header.magic_matches(); }
};

// Opens the file at `path` and reads its preamble and its tail (a body of
// whole units of `unit` bytes may be followed by a trailer, or by a key
// block and a trailer; read_layout tells), then derives its key as the
// tail says, telling `progress`, and decrypts its header.
// WALLET_FILE_OPEN_FAILED (errno set) when the file cannot be opened,
// examined or read; WALLET_DECRYPT_FAILED (errno 0) for a damaged tail or
// a length that fits no layout, before anything is derived;
// WALLET_OUT_OF_MEMORY when a hardened key's memory could not be had;
// otherwise the status of the key derivation or
// the cipher. Neither the magic, the version nor the body's length is
// tested: they are the caller's.
Status open_source(OpenedSource &source, const std::string &path, uint64_t unit,
                   const char *password, size_t password_length,
                   const DerivationProgress &progress);

// open_source for a regular file the caller has open at `fd`, read at its
// offsets from 0 on; the descriptor stays the caller's.
Status open_source_descriptor(OpenedSource &source, int fd, uint64_t unit, const char *password,
                              size_t password_length, const DerivationProgress &progress);

// Opens the wallet file at `place` as open_source does and checks it as
// every reading of a wallet must: the password (the magic), the version, a body exactly as long as the header announces,
// padded, and a trailer unless `flags` trusts a file without one.
// WALLET_FILE_OPEN_FAILED (errno set) when it cannot be opened or read;
// WALLET_WRONG_PASSWORD, WALLET_UNSUPPORTED_VERSION, or
// WALLET_DECRYPT_FAILED for anything else that is no wallet;
// WALLET_NO_TRAILER for a wallet without a trailer, untrusted.
Status open_wallet_source(OpenedSource &source, const WalletPlace &place, const char *password,
                          size_t password_length, unsigned flags,
                          const DerivationProgress &progress);

// A file without a trailer is read only when the caller said it trusts it
// (WALLET_TRUST_LEGACY in `flags`): WALLET_NO_TRAILER otherwise.
Status check_trust(const FileLayout &layout, unsigned flags);

// The header of the wallet file at `place`, without any test of it:
// WALLET_FILE_OPEN_FAILED or WALLET_DECRYPT_FAILED as above.
Status open_wallet_header(OpenedSource &source, const WalletPlace &place, const char *password,
                          size_t password_length, const DerivationProgress &progress);

// The plaintext of a body that has no trailer, read and decrypted front to
// back from a block boundary on. CBC decryption of a stretch needs only the
// ciphertext block before it, which is read first (or, at the body's start,
// is the header's last block), so a reader can start anywhere: the record
// walk's windows, a value's blocks, a whole body.
class BodyReader {
public:
    // From the body's byte `begin` on, a multiple of the cipher's block.
    BodyReader(const OpenedSource &source, uint64_t begin) : source_(source), offset_(begin) {}

    // Reads the body's next `length` bytes (whole blocks) into `into` and
    // decrypts them; several runs of a long stretch are read at once, each
    // decrypted as soon as it and those before it are in.
    // WALLET_FILE_OPEN_FAILED (errno set) when they could not be read, EIO
    // for an end of file before them; WALLET_DECRYPT_FAILED when they would
    // not decrypt.
    Status read(unsigned char *into, size_t length);

private:
    Status start();

    const OpenedSource &source_;
    uint64_t offset_;  // the next byte of the body to read
    Cipher cipher_;
    bool started_ = false;
};

}  // namespace kuvo
