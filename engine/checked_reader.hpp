// The one way a file the engine wrote under a tag is read: its pieces
// stream from the disk through the digest workers, and each worker, once it
// has hashed a piece, does the reader's own work on it while it is in cache
// (decrypting it, writing it out); the tag is compared once every piece is
// done. Nothing a piece's work produced may be trusted, or published,
// before tag_matches() said so. A file without a trailer has no tag: its
// pieces are read and decrypted in order on the calling thread (through
// the body reader), and each piece's work runs there as soon as it is in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "opened_source.hpp"
#include "piece_stream.hpp"
#include "progress.hpp"
#include "status.hpp"
#include "trailer.hpp"

namespace kuvo {

class CheckedReader {
public:
    // Work on piece `index` after its hash, on the worker that hashed it;
    // false fails the digests, and with them the tag (without a trailer,
    // the reading, as a damaged file).
    using PieceWork = std::function<bool(size_t index)>;
    // Each piece in flight waits for its hash and its work: enough of them
    // that the workers never wait for the reading thread.
    static constexpr size_t kInFlight = 16;

    // What the work is given: the pieces as stored, or decrypted in place
    // first (a hardened file's key block stays as it is). A file without a
    // trailer is read decrypted: its readers ask for kDecrypted.
    enum class Pieces { kAsStored, kDecrypted };

    // Through `buffers` buffers of a piece each, reused as pieces are done.
    CheckedReader(OpenedSource &source, Pieces pieces, PieceWork work, size_t buffers = kInFlight)
        : source_(source),
          decrypt_(pieces == Pieces::kDecrypted),
          work_(std::move(work)),
          pieces_(source.covered(), buffers, then()),
          reader_(source.file.get(), pieces_, source.preamble.bytes) {}
    // Straight into `body`, which holds everything after the preamble.
    CheckedReader(OpenedSource &source, unsigned char *body, Pieces pieces, PieceWork work = {})
        : source_(source),
          decrypt_(pieces == Pieces::kDecrypted),
          work_(std::move(work)),
          pieces_(source.covered(), source.preamble.bytes, body, then()),
          reader_(source.file.get(), pieces_, source.preamble.bytes) {}
    ~CheckedReader() { stop(); }
    CheckedReader(const CheckedReader &) = delete;
    CheckedReader &operator=(const CheckedReader &) = delete;

    // `progress` hears of the body's bytes as they arrive (the preamble is
    // not told); a cancel there stops the reading.
    void tell(ProgressTeller &progress) {
        progress_ = &progress;
        reader_.on_arrival([&progress](uint64_t end) {
            const uint64_t body_end = end > kPreambleSize ? end - kPreambleSize : 0;
            return progress.tell(std::min(body_end, progress.total()));
        });
    }

    // Reads the file's bytes up to `end`; false when the reading stopped
    // (failure() says why).
    bool read_to(uint64_t end) { return tagged() ? reader_.read_to(end) : read_plain_to(end); }
    // Reads the rest: WALLET_CANCELLED when the progress asked to stop, the
    // read's failure if one failed (the pieces queued are done with then).
    Status read_rest() {
        if (read_to(source_.covered())) return Status();
        stop();
        if (progress_ != nullptr && progress_->cancelled())
            return Status::failed(WALLET_CANCELLED, 0);
        return failure();
    }
    // After read_rest(): waits for every piece; whether each was hashed,
    // its work done, and the tag matches. True for a file without a
    // trailer, whose every piece's work went through if read_rest() did.
    bool tag_matches() {
        return !tagged() ||
               trailer_matches(pieces_.digests(), source_.key.data(), source_.layout.trailer);
    }
    // Waits for the pieces given to the workers: their work uses the
    // reader's chains and the caller's members.
    void stop() { pieces_.wait_for_queued(); }

    // The read's failure, OK when none failed.
    Status failure() const { return tagged() ? reader_.failure() : plain_failure_; }
    // Piece `index`'s body bytes (past the preamble in the first), and the
    // ciphertext block before them.
    unsigned char *body_of(size_t index) { return pieces_.body_of(index); }
    const unsigned char *chain(size_t index) const { return reader_.chain(index); }
    // The body bytes piece `index` holds, as [begin, end).
    std::pair<uint64_t, uint64_t> body_range(size_t index) const {
        return body_range_of_piece(index, source_.covered(), kPreambleSize);
    }

private:
    bool tagged() const { return source_.layout.has_trailer; }

    // Without a trailer: reads and decrypts whole pieces up to the one
    // that holds byte `end`, running each piece's work once it is in and
    // telling the progress after each. The pieces never go to the workers,
    // so each buffer is free again once its work returned.
    bool read_plain_to(uint64_t end) {
        const uint64_t stream_end = source_.stream_end();
        while (!plain_stopped_ && plain_next_ < std::min(end, stream_end)) {
            const size_t index = static_cast<size_t>(plain_next_ / kPieceSize);
            const uint64_t piece_end = std::min<uint64_t>(uint64_t{index + 1} * kPieceSize,
                                                          stream_end);
            plain_failure_ = plain_body_.read(pieces_.at(plain_next_), piece_end - plain_next_);
            plain_next_ = piece_end;
            if (plain_failure_.ok() && work_ && !work_(index))
                plain_failure_ = Status::failed(WALLET_DECRYPT_FAILED, 0);
            plain_stopped_ = !plain_failure_.ok() ||
                             (progress_ != nullptr &&
                              !progress_->tell(
                                  std::min(piece_end - kPreambleSize, progress_->total())));
        }
        return !plain_stopped_;
    }

    PieceDigests::Then then() {
        if (!decrypt_ && !work_) return {};
        return [this](size_t index) {
            if (decrypt_ && !reader_.decrypt_piece(index, source_.key.data(), source_.stream_end()))
                return false;
            return !work_ || work_(index);
        };
    }

    OpenedSource &source_;
    bool decrypt_;
    PieceWork work_;
    ProgressTeller *progress_ = nullptr;
    // The reading of a file without a trailer.
    BodyReader plain_body_{source_, 0};
    uint64_t plain_next_ = kPreambleSize;  // the file's next byte to read
    Status plain_failure_;
    bool plain_stopped_ = false;
    PieceStream pieces_;  // its workers stop before the work they run goes
    PieceReader reader_;  // last: it stops before the pieces go
};

}  // namespace kuvo
