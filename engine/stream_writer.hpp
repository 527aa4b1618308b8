// A new file written front to back through a few reused piece buffers: the
// plaintext of its CBC stream is encrypted on the calling thread straight
// into the buffer of the piece it lands in, and each full piece is hashed
// by the digest workers and written through the run writer while the next
// is filled. The cipher never waits for them unless every buffer is still
// on its way to the disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto.hpp"
#include "piece_digests.hpp"
#include "progress.hpp"
#include "run_io.hpp"
#include "secure_memory.hpp"
#include "status.hpp"
#include "trailer.hpp"

namespace kuvo {

class StreamWriter {
public:
    static constexpr size_t kBuffers = 8;
    // Hashing the new file keeps fewer workers busy than the cipher feeds.
    static constexpr unsigned kWorkers = 3;
    // Writes to `fd` (from offset 0) a file of `covered` bytes before its
    // trailer: `salt` and `iv` in the clear, then the stream under `key`
    // from `iv`, then whatever is put in the clear. Progress is told of the
    // bytes after the first 64, of covered - 64.
    StreamWriter(int fd, const unsigned char *salt, const unsigned char *iv,
                 const unsigned char *key, uint64_t covered, ProgressTarget progress);
    StreamWriter(const StreamWriter &) = delete;
    StreamWriter &operator=(const StreamWriter &) = delete;

    // The file's next offset.
    uint64_t offset() const { return offset_ + staged_; }
    // Plaintext of the stream, encrypted as it comes.
    Status put(const unsigned char *bytes, size_t size);
    Status put_zeros(uint64_t size);
    // Bytes after the stream, in the clear (a hardened key's block); the
    // stream must end on a cipher block.
    Status put_clear(const unsigned char *bytes, size_t size);
    // Writes the last piece and the trailer (marked for a hardened key or
    // not) once all `covered` bytes were put, and waits for every write.
    // WALLET_FILE_OPEN_FAILED (errno set) for a write that failed.
    Status finish(bool hardened);

private:
    unsigned char *place() { return memory_.data() + piece_ % kBuffers * kPieceSize; }
    // Room left in the current piece; a full one goes on its way first.
    Status make_room();
    Status complete_piece();

    const unsigned char *key_;
    uint64_t covered_;
    Cipher cipher_;
    Status cipher_status_;
    WipedBuffer memory_;                      // pieces between the cipher and the disk (ciphertext)
    size_t piece_ = 0;                        // the piece being filled
    uint64_t offset_ = 0;                     // the file's bytes placed in the pieces
    unsigned char stage_[kCipherBlock] = {};  // plaintext of a block begun
    size_t staged_ = 0;
    ProgressTeller progress_;
    Trailer trailer_;
    RunWriter writer_;
    PieceDigests digests_;  // last: its workers stop before the buffers go
};

}  // namespace kuvo
