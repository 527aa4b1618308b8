// The integrity trailer that ends every file the engine writes: 48 bytes in
// the clear after the encrypted stream, the marker "kuvo_wallet_mac1" and an
// HMAC-SHA-256 tag over the SHA-256 digests of the file's 1 MiB pieces. A
// reader that knows nothing of it takes it for bytes after the data. A file
// whose key is hardened has its key block (key_derivation.hpp) between the
// stream and a trailer marked "kuvo_wallet_mac2", whose tag covers the key
// block too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto.hpp"
#include "key_derivation.hpp"
#include "piece_digests.hpp"
#include "status.hpp"

namespace kuvo {

constexpr size_t kTrailerSize = 48;
constexpr size_t kTagSize = 32;

struct Trailer {
    enum Kind { kNone, kPlain, kHardened };  // no marker, "..._mac1", "..._mac2"
    unsigned char bytes[kTrailerSize] = {};
    Kind kind() const;
    bool has_marker() const { return kind() != kNone; }
    const unsigned char *tag() const { return bytes + kTrailerSize - kTagSize; }
};

// Where a file's stream ends, and what follows it.
struct FileLayout {
    uint64_t body_length = 0;  // bytes after the 64-byte preamble, key block and trailer excluded
    bool has_trailer = false;
    Trailer trailer;
    KeyDerivation derivation;  // the key block's, or the format's own
    // The key block's bytes after the body, 0 or kKeyBlockSize.
    uint64_t key_block_size() const { return derivation.hardened() ? kKeyBlockSize : 0; }
};

// Reads the layout of a file of `file_size` bytes whose body comes in units
// of `unit` bytes: it has a trailer when it ends in the "mac1" marker after
// a body of whole units, a key block and a trailer when it ends in the
// "mac2" marker after a body of whole units and 16 bytes. This is the one
// reading of what follows a file's body (every reader opens through
// open_source). WALLET_FILE_OPEN_FAILED (errno set) if the end could not be
// read; WALLET_DECRYPT_FAILED for a file whose length fits none of these
// layouts, that ends in a marker where no trailer fits, or in a key block
// no reader accepts: it is damaged, and nothing has been derived or
// reserved for it.
Status read_layout(int fd, uint64_t file_size, uint64_t unit, FileLayout &out);

// The trailer for a file whose pieces `digests` holds, under its AES key,
// marked for a hardened key or not; waits for the digests. False if hashing
// failed.
bool make_trailer(PieceDigests &digests, const unsigned char *key, bool hardened, Trailer &out);

// Whether `trailer` is the one make_trailer gives, compared in constant
// time; waits for the digests.
bool trailer_matches(PieceDigests &digests, const unsigned char *key, const Trailer &trailer);

}  // namespace kuvo
