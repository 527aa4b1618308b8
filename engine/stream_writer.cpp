/*
 * Builds an encrypted file in memory pieces that are digested and written as they fill. The
 * constructor lays down salt and IV in clear, put and put_zeros append encrypted bytes, put_clear
 * appends bytes as they are, and finish closes the last piece and adds the trailer. offset_ counts
 * the file bytes produced so far and piece_ the pieces handed on; make_room ties the two together
 * before bytes are placed.
 */
#include "stream_writer.hpp"

#include <algorithm>
#include <cstring>

#include "tuning.hpp"

namespace kuvo {

StreamWriter::StreamWriter(int fd, const unsigned char *salt, const unsigned char *iv,
                           const unsigned char *key, uint64_t covered, ProgressTarget progress)
    : key_(key),
      covered_(covered),
      memory_(kBuffers * kPieceSize),
      progress_(progress, covered - std::min<uint64_t>(covered, kPreambleSize)),
      writer_(fd, 0, RunWriter::mode_for(covered, kWriteRun)),
      digests_(covered, kWorkers, false) {
    std::memcpy(place(), salt, kSaltSize);
    std::memcpy(place() + kSaltSize, iv, kIvSize);
    offset_ = kSaltSize + kIvSize;
    // A constructor cannot return a status, so a failed start is kept for put to report.
    cipher_status_ = cipher_.start(key, iv);
}

Status StreamWriter::complete_piece() {
    const uint64_t begin = uint64_t{piece_} * kPieceSize;
    const size_t size = static_cast<size_t>(offset_ - begin);
    // The digests and the writer both take the bytes from this slot, so it must stay untouched
    // until both are done with it.
    digests_.add(piece_, place(), size);
    if (!writer_.write(place(), size)) return Status::failed(WALLET_FILE_OPEN_FAILED);
    ++piece_;
    if (!progress_.tell(offset_ - std::min<uint64_t>(offset_, kPreambleSize)))
        return Status::failed(WALLET_CANCELLED, 0);
    return Status();
}

Status StreamWriter::make_room() {
    // A full piece is handed on only when more bytes arrive. Data ending exactly on a piece
    // boundary therefore leaves its last piece for finish, with no empty piece after it.
    if (offset_ < uint64_t{piece_ + 1} * kPieceSize) return Status();
    Status status = complete_piece();
    if (!status.ok() || piece_ < kBuffers) return status;
    // The buffer's last piece must be hashed and on its way to the disk.
    const size_t previous = piece_ - kBuffers;
    // When piece_ reaches kBuffers, previous is 0: slot 0 is free again once piece 0 is digested
    // and the first kPieceSize bytes are written.
    digests_.wait_for(previous);
    if (!writer_.wait_written(static_cast<long long>(uint64_t{previous + 1} * kPieceSize)))
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    return Status();
}

Status StreamWriter::put(const unsigned char *bytes, size_t size) {
    if (!cipher_status_.ok()) return cipher_status_;
    while (size != 0) {
        Status status = make_room();
        if (!status.ok()) return status;
        unsigned char *out = place() + offset_ % kPieceSize;
        // Staged bytes come first to keep the stream in order. Given one block and 4 bytes, an
        // empty stage lets the block go straight through and holds the 4 for the next call.
        if (staged_ != 0 || size < kCipherBlock) {
            const size_t part = std::min(kCipherBlock - staged_, size);
            std::memcpy(stage_ + staged_, bytes, part);
            staged_ += part;
            bytes += part;
            size -= part;
            // Staged bytes are not yet counted in offset_.
            if (staged_ < kCipherBlock) return Status();
            status = cipher_.encrypt(out, stage_, kCipherBlock);
            // The stage held plaintext.
            wipe(stage_, sizeof stage_);
            staged_ = 0;
            offset_ += kCipherBlock;
            if (!status.ok()) return status;
            continue;
        }
        // Blocks start 32 bytes into the file: no block spans two pieces.
        const size_t room = static_cast<size_t>(kPieceSize - offset_ % kPieceSize);
        const size_t whole = std::min(room, size / kCipherBlock * kCipherBlock);
        status = cipher_.encrypt(out, bytes, whole);
        if (!status.ok()) return status;
        offset_ += whole;
        bytes += whole;
        size -= whole;
    }
    return Status();
}

Status StreamWriter::put_zeros(uint64_t size) {
    static const unsigned char kZeros[4096] = {};
    while (size != 0) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(size, sizeof kZeros));
        Status status = put(kZeros, part);
        if (!status.ok()) return status;
        size -= part;
    }
    return Status();
}

Status StreamWriter::put_clear(const unsigned char *bytes, size_t size) {
    // A part block still waiting would otherwise land behind these later bytes.
    if (staged_ != 0) return Status::failed(WALLET_ENCRYPT_FAILED, 0);
    while (size != 0) {
        Status status = make_room();
        if (!status.ok()) return status;
        const size_t room = static_cast<size_t>(kPieceSize - offset_ % kPieceSize);
        const size_t part = std::min(room, size);
        std::memcpy(place() + offset_ % kPieceSize, bytes, part);
        offset_ += part;
        bytes += part;
        size -= part;
    }
    return Status();
}

Status StreamWriter::finish(bool hardened) {
    // Anything but the bytes announced is the save's own fault: nothing of
    // it may be published.
    if (staged_ != 0 || offset_ != covered_) return Status::failed(WALLET_ENCRYPT_FAILED, 0);
    Status status = complete_piece();
    if (!status.ok()) return status;
    // The trailer needs the last piece's digest, so it follows complete_piece; its own bytes are
    // not part of covered_.
    if (!make_trailer(digests_, key_, hardened, trailer_))
        return Status::failed(WALLET_ENCRYPT_FAILED, 0);
    if (!writer_.write(trailer_.bytes, kTrailerSize) || !writer_.finish())
        return Status::failed(WALLET_FILE_OPEN_FAILED);
    return Status();
}

}  // namespace kuvo
