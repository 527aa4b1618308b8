/*
 * Streams a file's decrypted body in order through a ring of piece-sized buffers. Asking for an
 * offset queues its piece and some beyond it; digest workers read and hash each piece, then
 * decrypt it in place, while the caller waits only for the piece it needs. The atomics in `ready_`
 * tell the caller which piece a buffer holds decrypted. Bytes are handed out before the tag is
 * compared, so they count as verified only once finish() returns OK.
 */
#include "decrypted_body.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto.hpp"
#include "posix_file.hpp"
#include "trailer.hpp"

namespace kuvo {

// The slots of `ready_` start at zero. A finished piece stores its index plus one, so zero means
// that no piece is ready, even for piece 0.
DecryptedBody::DecryptedBody(const OpenedSource &source)
    : source_(source),
      memory_(kBuffers * kPieceSize),
      ready_(new std::atomic<size_t>[kBuffers]()),
      digests_(source.covered(), kWorkers, false) {}

// On the worker that has just hashed the piece: its stretch of the stream
// decrypted in place, under the ciphertext block before it (read again
// from the file: the piece before may be decrypting meanwhile).
bool DecryptedBody::decrypt(size_t index) {
    unsigned char *piece = memory_.data() + index % kBuffers * kPieceSize;
    const uint64_t begin = std::max<uint64_t>(uint64_t{index} * kPieceSize, kPreambleSize);
    const uint64_t end = std::min<uint64_t>(uint64_t{index + 1} * kPieceSize, source_.stream_end());
    // A piece that holds nothing of the encrypted stream, such as one with only trailer bytes,
    // skips decryption but is still marked ready.
    if (begin < end) {
        unsigned char chain[kIvSize];
        if (index == 0) {
            std::memcpy(chain, source_.preamble.chain(), kIvSize);
        } else if (!pread_exactly(source_.file.get(), chain, kIvSize,
                                  static_cast<long long>(begin - kIvSize))) {
            return false;
        }
        Cipher cipher;
        if (!cipher.start(source_.key.data(), chain).ok() ||
            !cipher.decrypt_in_place(piece + begin % kPieceSize, end - begin).ok())
            return false;
    }
    // The release pairs with the acquire in at(), so a caller that sees this number also sees the
    // decrypted bytes. A failed piece never gets here and its slot keeps an older number.
    ready_[index % kBuffers].store(index + 1, std::memory_order_release);
    return true;
}

void DecryptedBody::queue_up_to(size_t needed) {
    const uint64_t covered = source_.covered();
    // Reads ahead as far as the ring allows. With 4 buffers and piece 5 needed, pieces up to 8 are
    // queued, and piece 8 takes over the buffer of piece 4. Bytes from an earlier piece may thus
    // be overwritten, so callers must move forward.
    const size_t last = std::min(digests_.piece_count(), needed + kBuffers);
    for (; queued_ < last; ++queued_) {
        // The buffer's last piece lies before `needed`: done with once hashed.
        if (queued_ >= kBuffers) digests_.wait_for(queued_ - kBuffers);
        const uint64_t begin = uint64_t{queued_} * kPieceSize;
        const size_t size = static_cast<size_t>(std::min<uint64_t>(kPieceSize, covered - begin));
        digests_.add_read_into(queued_, source_.file.get(), begin,
                               memory_.data() + queued_ % kBuffers * kPieceSize, size,
                               [this](size_t index) { return decrypt(index); });
    }
}

Status DecryptedBody::failure() {
    // A read error is reported with its errno; other failures count as a damaged file.
    if (int error = digests_.read_error(); error != 0)
        return Status::failed(WALLET_FILE_OPEN_FAILED, error);
    return Status::failed(WALLET_DECRYPT_FAILED, 0);
}

// `offset` counts from the end of the preamble, so 0 is byte 64 of the file. The stretch returned
// ends with the piece or the stream, whichever comes first, and may be shorter than the caller
// wants.
Status DecryptedBody::at(uint64_t offset, const unsigned char *&bytes, size_t &length) {
    const uint64_t file_offset = kPreambleSize + offset;
    const size_t index = static_cast<size_t>(file_offset / kPieceSize);
    if (file_offset >= source_.stream_end()) return Status::failed(WALLET_DECRYPT_FAILED, 0);
    queue_up_to(index);
    digests_.wait_for(index);
    if (ready_[index % kBuffers].load(std::memory_order_acquire) != index + 1) return failure();
    const size_t within = static_cast<size_t>(file_offset % kPieceSize);
    bytes = memory_.data() + index % kBuffers * kPieceSize + within;
    length = static_cast<size_t>(
        std::min<uint64_t>(kPieceSize - within, source_.stream_end() - file_offset));
    return Status();
}

Status DecryptedBody::take(uint64_t size, const Sink &to) {
    while (size != 0) {
        const unsigned char *bytes = nullptr;
        size_t length = 0;
        Status status = at(offset_, bytes, length);
        if (!status.ok()) return status;
        length = static_cast<size_t>(std::min<uint64_t>(length, size));
        status = to(bytes, length);
        if (!status.ok()) return status;
        // Moves on only after the sink accepted the bytes, so a refused stretch would be handed
        // out again by the next call.
        offset_ += length;
        size -= length;
    }
    return Status();
}

Status DecryptedBody::read(unsigned char *out, size_t size) {
    size_t done = 0;
    return take(size, [&](const unsigned char *bytes, size_t length) {
        std::memcpy(out + done, bytes, length);
        done += length;
        return Status();
    });
}

// Queues the pieces nobody asked for too, since the tag covers them as well. Without a trailer
// there is no tag, and success means only that the digests finished without a failure.
Status DecryptedBody::finish() {
    queue_up_to(digests_.piece_count());
    if (!digests_.finish()) return failure();
    if (!source_.layout.has_trailer) return Status();
    if (!trailer_matches(digests_, source_.key.data(), source_.layout.trailer))
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    return Status();
}

}  // namespace kuvo
