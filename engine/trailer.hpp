// The integrity trailer that ends every file the engine writes: 48 bytes in
// the clear after the encrypted stream, the marker "kuvo_wallet_mac1" and an
// HMAC-SHA-256 tag over the SHA-256 digests of the file's 1 MiB pieces. A
// reader that knows nothing of it takes it for bytes after the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "piece_digests.hpp"

namespace kuvo {

constexpr size_t kTrailerSize = 48;
constexpr size_t kTagSize = 32;

struct Trailer {
    unsigned char bytes[kTrailerSize] = {};
    bool has_marker() const;
    const unsigned char *tag() const { return bytes + kTrailerSize - kTagSize; }
};

// Where a file's stream ends, and whether a trailer follows it.
struct FileLayout {
    uint64_t body_length = 0;  // bytes after the 64-byte preamble, trailer excluded
    bool has_trailer = false;
    Trailer trailer;
};

// Reads the layout of a file of `file_size` bytes whose body comes in units
// of `unit` bytes: it has a trailer when it ends in the marker after a body
// of whole units. This is the one reading of what follows a file's body
// (every reader opens through open_source), so a new kind of tail is
// taught here. False (errno set) if the end could not be read.
bool read_layout(int fd, uint64_t file_size, uint64_t unit, FileLayout &out);

// The trailer for a file whose pieces `digests` holds, under its AES key;
// waits for the digests. False if hashing failed.
bool make_trailer(PieceDigests &digests, const unsigned char *key, Trailer &out);

// Whether `trailer` is the one make_trailer gives, compared in constant
// time; waits for the digests.
bool trailer_matches(PieceDigests &digests, const unsigned char *key, const Trailer &trailer);

}  // namespace kuvo
