// A file's bytes on their way between the disk and the cipher, a piece at a
// time, each piece hashed (and worked on) by the digest workers while the
// next is filled: the stream of pieces, the reader that fills it from a
// file and the writer that puts the workers' results where they belong.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "crypto.hpp"
#include "piece_digests.hpp"
#include "posix_file.hpp"
#include "run_io.hpp"
#include "secure_memory.hpp"
#include "status.hpp"
#include "threads.hpp"
#include "tuning.hpp"

namespace kuvo {

// The first failure met by any of several threads, with the errno of the
// call that failed; later failures are dropped. Kept in one atomic word so
// that a worker can report without a lock and nobody can see half of it.
class FirstFailure {
public:
    // Keeps `status` if it is the first failure. False when it is a failure,
    // so that a worker can return keep(...) as its verdict.
    bool keep(Status status) {
        if (status.ok()) return true;
        uint64_t packed = uint64_t{static_cast<uint32_t>(status.code())} << 32 |
                          static_cast<uint32_t>(status.error());
        uint64_t none = 0;
        packed_.compare_exchange_strong(none, packed, std::memory_order_acq_rel);
        return false;
    }
    bool failed() const { return packed_.load(std::memory_order_acquire) != 0; }
    Status status() const {
        uint64_t packed = packed_.load(std::memory_order_acquire);
        if (packed == 0) return Status();
        return Status::failed(static_cast<int>(packed >> 32),
                              static_cast<int>(packed & 0xffffffff));
    }

private:
    std::atomic<uint64_t> packed_{0};
};

// The stream's pieces, hashed in file order. They lie either in a few
// buffers of one piece each, reused as pieces are digested, or where the
// caller keeps the whole file (a preamble and a body, as an opening reads
// a wallet into its entry region). A buffer takes a new piece only once its
// last one is digested (and its `then` work done).
class PieceStream {
public:
    // A file of `covered` bytes through `buffers` buffers.
    PieceStream(uint64_t covered, size_t buffers, PieceDigests::Then then = {})
        : covered_(covered),
          buffers_(std::min<uint64_t>(buffers, pieces_in(covered))),
          piece_size_(std::min<uint64_t>(kPieceSize, covered)),
          memory_(buffers_ * piece_size_),
          then_(std::move(then)),
          digests_(covered) {}
    // A file of `covered` bytes that lies as `preamble` and `body` already.
    PieceStream(uint64_t covered, const unsigned char *preamble, unsigned char *body,
                PieceDigests::Then then = {})
        : covered_(covered),
          buffers_(pieces_in(covered)),
          piece_size_(0),
          memory_(0),
          in_place_(true),
          preamble_(preamble),
          body_(body),
          then_(std::move(then)),
          digests_(covered) {}

    PieceDigests &digests() { return digests_; }
    uint64_t covered() const { return covered_; }
    // Whether the whole file lies in memory, as one stretch after the preamble.
    bool in_place() const { return in_place_; }
    size_t buffers() const { return buffers_; }

    // Where the file's byte `offset` lies (past the preamble where the file
    // lies in place). Its buffer must hold its piece: see room().
    unsigned char *at(uint64_t offset) {
        if (in_place()) return body_ + (offset - kPreambleSize);
        return memory_.data() + (offset / kPieceSize % buffers_) * piece_size_ +
               offset % kPieceSize;
    }
    // Where piece `index`'s body bytes lie (past the preamble in the first).
    unsigned char *body_of(size_t index) {
        return at(std::max<uint64_t>(uint64_t{index} * kPieceSize, kPreambleSize));
    }

    // Waits until the buffer of the piece holding byte `offset` is free for
    // it: the piece that used it last is digested.
    void make_room(uint64_t offset) {
        uint64_t piece_index = offset / kPieceSize;
        if (!in_place() && piece_index >= buffers_) digests_.wait_for(piece_index - buffers_);
    }
    // Room for the file's bytes from `offset` on, to the end of their piece
    // at most: where they go and how many of `wanted` fit. Offsets come in
    // file order.
    std::pair<unsigned char *, size_t> room(uint64_t offset, uint64_t wanted) {
        if (offset % kPieceSize == 0) make_room(offset);
        return {at(offset), std::min<uint64_t>(wanted, kPieceSize - offset % kPieceSize)};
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
            uint64_t begin = queued_ * kPieceSize;
            uint64_t piece_end = std::min<uint64_t>(begin + kPieceSize, covered_);
            if (piece_end > end) return;
            if (in_place() && queued_ == 0) {
                digests_.add(0, preamble_, kPreambleSize, body_, piece_end - kPreambleSize, then_);
            } else {
                digests_.add(queued_, at(begin), piece_end - begin, nullptr, 0, then_);
            }
        }
    }

private:
    uint64_t covered_;
    uint64_t buffers_;
    uint64_t piece_size_;
    WipedBuffer memory_;  // plaintext lies here between the cipher and the disk
    bool in_place_ = false;
    const unsigned char *preamble_ = nullptr;
    unsigned char *body_ = nullptr;
    PieceDigests::Then then_;
    size_t queued_ = 0;
    PieceDigests digests_;  // last: its workers stop before the rest goes
};

// Fills a PieceStream's pieces with bytes read from a file, in file order.
// Ciphertext (a file the engine wrote, read to be checked and decrypted)
// goes to the workers as it arrives; the ciphertext block before each
// piece, the IV of its decryption on a worker, is kept aside before the
// piece before it can be queued (and decrypted in place). Plaintext (a
// source to be encrypted) is only read, on a thread of its own a few pieces
// ahead of the cipher, which queues the pieces once it has encrypted them.
// The first failure is kept with its errno.
class PieceReader {
public:
    enum class Kind { kCiphertext, kPlaintext };
    static constexpr size_t kAhead = 4;  // plaintext pieces read before the cipher needs them

    // Ciphertext: the file's bytes from `kPreambleSize` up to the stream's
    // end, at the same offsets; the preamble is in memory already.
    PieceReader(int fd, PieceStream &pieces, const unsigned char *preamble)
        : PieceReader(fd, pieces, Kind::kCiphertext, pieces.covered(), 0) {
        if (!pieces_.in_place())
            std::memcpy(pieces_.room(0, kPreambleSize).first, preamble, kPreambleSize);
        std::memcpy(chains_[0].data(), preamble + kPreambleSize - kIvSize, kIvSize);
        pieces_.placed(kPreambleSize);
    }
    // Plaintext: `length` bytes of the file from its start on, placed after
    // the preamble; the stream's filler after them is the caller's.
    PieceReader(int fd, PieceStream &pieces, uint64_t length)
        : PieceReader(fd, pieces, Kind::kPlaintext, kPreambleSize + length, kPreambleSize) {}

    ~PieceReader() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wanted_changed_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    PieceReader(const PieceReader &) = delete;
    PieceReader &operator=(const PieceReader &) = delete;

    // Reads the stream's bytes up to `end` (ciphertext), false (failure()
    // says why) if they could not be read. Also reads whatever else of the
    // pieces that bytes lie in.
    bool read_to(uint64_t end) {
        if (failed_.failed() || stopped_) return false;
        if (pieces_.in_place() && next_ < end_) return read_in_place();
        while (next_ < std::min(end, end_) && !failed_.failed() && !stopped_)
            read_piece(next_ / kPieceSize);
        return !failed_.failed() && !stopped_;
    }
    // The stream's next byte to be read.
    uint64_t offset() const { return next_; }
    // Told the end of what has arrived, each time more has (on the thread
    // that reads: the caller's, for a stream read with read_to). Its false
    // stops the reading: read_to then returns false, and failure() is OK.
    void on_arrival(std::function<bool(uint64_t)> told) { on_arrival_ = std::move(told); }

    // Piece `index` is about to be encrypted: waits for its plaintext (false
    // if it could not be read) and starts the reads of the pieces ahead, as
    // their buffers come free.
    bool ready(size_t index) {
        size_t last = pieces_.digests().piece_count();
        for (; asked_ < std::min(index + 1 + kAhead, last); ++asked_) {
            pieces_.make_room(uint64_t{asked_} * kPieceSize);
            ask(asked_);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return read_ > index || failed_.failed(); });
        return !failed_.failed();
    }

    // The ciphertext block before piece `index`'s bytes.
    const unsigned char *chain(size_t index) const { return chains_[index].data(); }
    // Decrypts piece `index`'s body bytes before `stream_end` (a hardened
    // file's key block after it stays as it is) in place under `key`, on the
    // worker that has just hashed them; false if the cipher failed.
    bool decrypt_piece(size_t index, const unsigned char *key, uint64_t stream_end) {
        if (index != 0 && uint64_t{index} * kPieceSize >= stream_end) return true;
        auto [begin, end] = body_range_of_piece(index, stream_end, kPreambleSize);
        if (begin == end) return true;
        Cipher cipher;
        return cipher.start(key, chain(index)).ok() &&
               cipher.decrypt_in_place(pieces_.body_of(index), end - begin).ok();
    }
    // The first read that failed: WALLET_FILE_OPEN_FAILED and its errno, or
    // EIO for an end of file before the stream's end.
    Status failure() const { return failed_.status(); }

private:
    PieceReader(int fd, PieceStream &pieces, Kind kind, uint64_t end, uint64_t shift)
        : fd_(fd),
          pieces_(pieces),
          kind_(kind),
          end_(end),
          shift_(shift),
          chains_(kind == Kind::kCiphertext ? pieces.digests().piece_count() : 0) {}

    // Reads the rest of the stream straight into the memory it lies in, in
    // runs, several at once; each run goes to the workers once it and those
    // before it are in.
    bool read_in_place() {
        const uint64_t begin = next_;
        auto in = [&](size_t start, size_t length) { return arrived(begin + start + length); };
        if (!read_in_runs(fd_, static_cast<long long>(begin - shift_), pieces_.at(begin),
                          end_ - begin, kIoRun, in))
            return stopped_ ? false : failed_.keep(Status::failed(WALLET_FILE_OPEN_FAILED));
        next_ = end_;
        return true;
    }

    // Reads the stream's bytes in piece `index` (what of them is left).
    void read_piece(size_t index) {
        if (failed_.failed()) return;
        uint64_t begin = std::max<uint64_t>(uint64_t{index} * kPieceSize, next_);
        uint64_t end = std::min<uint64_t>(uint64_t{index + 1} * kPieceSize, end_);
        if (begin < end && kind_ == Kind::kCiphertext) pieces_.make_room(begin);
        if (begin < end && !pread_exactly(fd_, pieces_.at(begin), end - begin,
                                          static_cast<long long>(begin - shift_))) {
            failed_.keep(Status::failed(WALLET_FILE_OPEN_FAILED));
            return;
        }
        next_ = std::max(next_, end);
        if (kind_ == Kind::kCiphertext) arrived(end);
    }

    // The ciphertext before `end` is in: the chains of the pieces that
    // begin by then are kept, and the pieces complete go to the workers.
    // False when whoever is told of it asked to stop.
    bool arrived(uint64_t end) {
        for (; next_chain_ < chains_.size(); ++next_chain_) {
            uint64_t begin = uint64_t{next_chain_} * kPieceSize;
            if (begin > end) break;
            std::memcpy(chains_[next_chain_].data(), pieces_.at(begin - kIvSize), kIvSize);
        }
        pieces_.placed(end);
        stopped_ = on_arrival_ && !on_arrival_(end);
        return !stopped_;
    }

    void ask(size_t index) {
        if (!started_) start();
        if (!thread_.joinable()) {
            read_piece(index);
            std::lock_guard<std::mutex> lock(mutex_);
            read_ = index + 1;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wanted_ = index + 1;
        }
        wanted_changed_.notify_one();
    }
    // Without a thread (a process limit, say) each piece is read when it is
    // asked for.
    void start() {
        started_ = true;
        start_thread(thread_, [this] { read_ahead(); });
    }
    void read_ahead() {
        for (size_t index = 0;; ++index) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wanted_changed_.wait(lock, [&] { return stopping_ || wanted_ > index; });
                if (stopping_) return;
            }
            read_piece(index);
            std::lock_guard<std::mutex> lock(mutex_);
            read_ = index + 1;
            done_.notify_all();
        }
    }

    int fd_;
    PieceStream &pieces_;
    Kind kind_;
    uint64_t end_;                   // past the stream's last byte read from the file
    uint64_t shift_;                 // the stream's offset of the file's byte 0
    uint64_t next_ = kPreambleSize;  // the stream's next byte to read
    std::vector<std::array<unsigned char, kIvSize>> chains_;
    std::function<bool(uint64_t)> on_arrival_;
    bool stopped_ = false;  // on_arrival_ asked to stop
    size_t next_chain_ = 1;
    FirstFailure failed_;
    // The read-ahead thread's side.
    size_t asked_ = 0;  // pieces whose reads were started
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable wanted_changed_, done_;
    size_t wanted_ = 0;  // pieces the thread is to read
    size_t read_ = 0;    // pieces read, in order
    bool stopping_ = false;
    std::thread thread_;  // last: it stops before the rest goes
};

// Writes what the workers make of the pieces (ciphertext, or plaintext of
// a decryption) where it belongs in an output, from whichever worker has it,
// and starts the disk's writeback of each write at once, so that the flush
// before the output gets its name has little left. The first failure is
// kept with the failing write's errno.
class PieceWriter {
public:
    // Failures of writes to `fd` are reported as `code`.
    PieceWriter(int fd, int code) : fd_(fd), code_(code) {}

    // Writes `size` bytes at the output's offset `at`; false if this or an
    // earlier write failed.
    bool write(const unsigned char *bytes, size_t size, uint64_t at) {
        if (size == 0) return !failed_.failed();
        if (!pwrite_full(fd_, bytes, size, static_cast<long long>(at)))
            return failed_.keep(Status::failed(code_));
        start_writeback(fd_, static_cast<long long>(at), size);
        return !failed_.failed();
    }
    bool failed() const { return failed_.failed(); }
    Status failure() const { return failed_.status(); }

private:
    int fd_;
    int code_;
    FirstFailure failed_;
};

}  // namespace kuvo
