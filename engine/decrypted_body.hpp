// A wallet file's body read front to back as plaintext through a few reused
// piece buffers: each piece is read, hashed and decrypted where it lies by
// the digest worker that takes it, while the caller works on the pieces
// before it. Memory stays a few pieces whatever the wallet's size; the tag
// is compared once every piece is hashed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "opened_source.hpp"
#include "piece_digests.hpp"
#include "secure_memory.hpp"
#include "status.hpp"

namespace kuvo {

class DecryptedBody {
public:
    static constexpr size_t kBuffers = 8;
    // Decryption costs a worker a fraction of what hashing does; four keep
    // ahead of a cipher that encrypts on one core.
    static constexpr unsigned kWorkers = 4;
    explicit DecryptedBody(const OpenedSource &source);
    DecryptedBody(const DecryptedBody &) = delete;
    DecryptedBody &operator=(const DecryptedBody &) = delete;

    // The body's next byte (bytes are taken in order, never twice).
    uint64_t offset() const { return offset_; }
    // Hands the body's next `size` bytes to `to`, a stretch at a time
    // (within one piece); to's failure ends it with that status.
    using Sink = std::function<Status(const unsigned char *bytes, size_t size)>;
    Status take(uint64_t size, const Sink &to);
    // Copies the body's next `size` bytes to `out`.
    Status read(unsigned char *out, size_t size);
    // Passes over the body's next `size` bytes.
    void skip(uint64_t size) { offset_ += size; }
    // Hashes every piece not yet hashed and compares the tag (a file
    // without a trailer, trusted, has none): WALLET_DECRYPT_FAILED when it
    // does not match, WALLET_FILE_OPEN_FAILED (errno set) for a read that
    // failed.
    Status finish();

private:
    // Queues the pieces whose buffers are free once the caller needs
    // nothing before piece `needed`, as far as `needed` + kBuffers - 1.
    void queue_up_to(size_t needed);
    // The plaintext from the body's offset on, to the end of its piece.
    Status at(uint64_t offset, const unsigned char *&bytes, size_t &length);
    Status failure();
    bool decrypt(size_t index);

    const OpenedSource &source_;
    uint64_t offset_ = 0;
    size_t queued_ = 0;
    WipedBuffer memory_;                            // plaintext between a worker and the caller
    std::unique_ptr<std::atomic<size_t>[]> ready_;  // per buffer: 1 + the piece decrypted in it
    PieceDigests digests_;                          // last: its workers stop before the rest goes
};

}  // namespace kuvo
