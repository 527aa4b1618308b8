// A file's bytes on their way between the disk and the cipher, a piece at a
// time through a few buffers, each piece hashed (and worked on) by the
// digest workers while the next is filled.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "crypto.hpp"
#include "piece_digests.hpp"
#include "posix_file.hpp"
#include "secure_memory.hpp"

namespace kuvo {

// The bytes pass through a few buffers of one piece each, laid out as
// the file's pieces are, so that the workers hash a full piece while the
// next is filled; a buffer takes a new piece only once its last one is
// digested (and its `then` work done).
class PieceStream {
public:
    // With `buffers` pieces in flight.
    PieceStream(uint64_t covered, size_t buffers, PieceDigests::Then then = {})
        : covered_(covered),
          buffers_(std::min<uint64_t>(buffers, pieces_in(covered))),
          piece_size_(std::min<uint64_t>(kPieceSize, covered)),
          memory_(buffers_ * piece_size_),
          then_(std::move(then)),
          digests_(covered) {}

    PieceDigests &digests() { return digests_; }
    size_t buffers() const { return buffers_; }
    unsigned char *piece(size_t index) {
        return memory_.data() + (index % buffers_) * piece_size_;
    }

    // Room for the file's bytes from `offset` on, to the end of their piece
    // at most: where they go and how many of `wanted` fit. Offsets come in
    // file order.
    std::pair<unsigned char *, size_t> room(uint64_t offset, uint64_t wanted) {
        uint64_t piece_index = offset / kPieceSize, within = offset % kPieceSize;
        if (within == 0 && piece_index >= buffers_) digests_.wait_for(piece_index - buffers_);
        return {piece(piece_index) + within, std::min<uint64_t>(wanted, kPieceSize - within)};
    }

    // The pieces given to the workers so far.
    size_t queued() const { return queued_; }
    // Waits for every piece given to the workers (and its `then` work).
    void wait_for_queued() {
        for (size_t index = 0; index < queued_; ++index) digests_.wait_for(index);
    }

    // The bytes before `end` are in place and final: the pieces they
    // complete go to the workers.
    void placed(uint64_t end) {
        for (; queued_ < digests_.piece_count(); ++queued_) {
            uint64_t piece_end = std::min<uint64_t>((queued_ + 1) * kPieceSize, covered_);
            if (piece_end > end) return;
            digests_.add(queued_, piece(queued_), piece_end - queued_ * kPieceSize, nullptr, 0,
                          then_);
        }
    }

private:
    uint64_t covered_;
    uint64_t buffers_;
    uint64_t piece_size_;
    WipedBuffer memory_;  // plaintext lies here between the cipher and the disk
    PieceDigests::Then then_;
    size_t queued_ = 0;
    PieceDigests digests_;  // last: its workers stop before the rest goes
};

// A file of one CBC stream (preamble, then the body) read from its
// descriptor a piece at a time through a PieceStream, for `then` work that
// decrypts pieces in place on the workers: the ciphertext block before each
// piece's body bytes, the IV of their decryption, is kept aside before the
// piece before it can be queued (and decrypted).
class CiphertextPieces {
public:
    // The file's first `covered` bytes, whose preamble is in memory already.
    CiphertextPieces(int fd, const unsigned char *preamble, uint64_t covered, size_t buffers,
                     PieceDigests::Then then)
        : fd_(fd), chains_(pieces_in(covered)), pieces_(covered, buffers, std::move(then)) {
        std::memcpy(pieces_.room(0, kPreambleSize).first, preamble, kPreambleSize);
        std::memcpy(chains_[0].data(), preamble + kPreambleSize - kIvSize, kIvSize);
        pieces_.placed(kPreambleSize);
    }

    // Reads the file's next `bytes` bytes; false (errno set, 0 for an early
    // end) if they could not be read.
    bool read(uint64_t bytes) {
        while (bytes > 0) {
            auto [at, size] = pieces_.room(offset_, bytes);
            if (!pread_exactly(fd_, at, size, static_cast<long long>(offset_))) return false;
            offset_ += size;
            bytes -= size;
            keep_chain();
            pieces_.placed(offset_);
        }
        return true;
    }

    uint64_t offset() const { return offset_; }
    PieceDigests &digests() { return pieces_.digests(); }
    // Where piece `index`'s body bytes lie in its buffer (past the preamble
    // in the first), and the ciphertext block before them.
    unsigned char *body_of(size_t index) {
        return pieces_.piece(index) + (index == 0 ? kPreambleSize : 0);
    }
    const unsigned char *chain(size_t index) const { return chains_[index].data(); }

private:
    // The last ciphertext block of a piece just completed, for the next.
    void keep_chain() {
        size_t index = offset_ / kPieceSize;
        if (offset_ % kPieceSize != 0 || index >= chains_.size()) return;
        std::memcpy(chains_[index].data(), pieces_.piece(index - 1) + kPieceSize - kIvSize,
                    kIvSize);
    }

    int fd_;
    uint64_t offset_ = kPreambleSize;  // the next byte of the file to read
    std::vector<std::array<unsigned char, kIvSize>> chains_;
    PieceStream pieces_;  // last: its workers stop before the chains go
};

}  // namespace kuvo
