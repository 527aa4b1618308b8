// The SHA-256 digests of a file's 1 MiB pieces, computed by worker threads
// while the calling thread goes on with the cipher and the disk. A file's
// integrity tag is made from these digests (trailer.hpp), so hashing costs
// a save or an opening no time of its own where there is a second core.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kuvo {

constexpr size_t kPieceSize = size_t{1} << 20;

// The number of pieces of a file whose first `covered` bytes are digested
// (at least one).
size_t pieces_in(uint64_t covered);
// The bytes of the body (what follows a preamble of `preamble_size` bytes)
// that piece `index` holds, as [begin, end).
std::pair<uint64_t, uint64_t> body_range_of_piece(size_t index, uint64_t covered,
                                                  size_t preamble_size);

class PieceDigests {
public:
    using Digest = std::array<unsigned char, 32>;

    // Digests the first `covered` bytes of a file (all before its trailer),
    // on at most `most_workers` threads of its own (0: as many as pay).
    // Unless `caller_helps`, a caller that waits leaves the queued pieces
    // to the workers (there are some): a thread with work of its own (the
    // cipher of a save) does that work instead of the workers'.
    explicit PieceDigests(uint64_t covered, unsigned most_workers = 0, bool caller_helps = true);
    // Drops queued pieces and waits for those being hashed, so that no
    // worker outlives the bytes it reads: an owner declares it after the
    // bytes and after whatever its `then` work uses.
    ~PieceDigests();
    PieceDigests(const PieceDigests &) = delete;
    PieceDigests &operator=(const PieceDigests &) = delete;

    size_t piece_count() const { return digests_.size(); }
    // Work done on a piece's bytes right after its digest, on the same
    // thread while they are still in cache (decrypting them, say); false
    // fails the digests.
    using Then = std::function<bool(size_t index)>;
    // Queues piece `index`: its bytes are `head` followed by `rest`, and
    // stay untouched until wait_for(index) or finish() has returned.
    void add(size_t index, const unsigned char *head, size_t head_size,
             const unsigned char *rest = nullptr, size_t rest_size = 0, Then then = {});
    // Queues piece `index` to be read from `fd` (`size` bytes at `offset`)
    // by the worker that hashes it, into a buffer of the workers' own (one
    // each, reused): the pieces of a file are then read side by side, each
    // straight into the cache of the thread that hashes it, and nothing of
    // the file but a piece a worker is kept in memory. A read that fails
    // fails the digests, and read_error() tells its errno.
    void add_from_file(size_t index, int fd, uint64_t offset, size_t size);
    // Queues piece `index` to be read from `fd` (`size` bytes at `offset`)
    // by the worker that hashes it, into `into`, the caller's, which must
    // stay untouched until wait_for(index) has returned; `then` runs once
    // it is hashed. A read that fails fails the digests (read_error()).
    void add_read_into(size_t index, int fd, uint64_t offset, unsigned char *into, size_t size,
                       Then then);
    // The errno of the first read of add_from_file that failed (EIO for an
    // end of file before the piece's end), or 0.
    int read_error();
    // For a file that lies as a preamble and a body in memory: queues every
    // piece not yet queued that lies within the preamble and the first
    // `body_ready` bytes of the body (the last piece once all are ready),
    // each with `then`, which is told the piece's index.
    void add_ready(const unsigned char *preamble, size_t preamble_size, const unsigned char *body,
                   uint64_t body_ready, const Then &then = {});
    std::pair<uint64_t, uint64_t> body_range(size_t index, size_t preamble_size) const {
        return body_range_of_piece(index, covered_, preamble_size);
    }
    // Waits until piece `index` is digested, hashing queued pieces itself
    // meanwhile.
    void wait_for(size_t index);
    // Waits for every piece; false if any could not be hashed.
    bool finish();
    // After finish(): the digests in file order.
    const std::vector<Digest> &digests() const { return digests_; }

private:
    struct Job {
        size_t index;
        const unsigned char *head;
        size_t head_size;
        const unsigned char *rest;
        size_t rest_size;
        Then then;
        int fd = -1;  // read from here first, at `offset`, head_size bytes
        uint64_t offset = 0;
        unsigned char *into = nullptr;  // where to read them; null: a spare buffer
    };
    void start_workers();
    void work();
    // Hashes one job outside the lock and records it under the lock.
    void run(const Job &job, std::unique_lock<std::mutex> &lock);
    // Reads a job's piece from its file into a spare buffer (under the
    // lock); null, with the errno kept, if it could not.
    std::unique_ptr<unsigned char[]> read_piece(const Job &job, std::unique_lock<std::mutex> &lock);
    // Reads a job's piece into its caller's buffer (outside the lock);
    // false, with the errno kept, if it could not.
    bool read_into(const Job &job, std::unique_lock<std::mutex> &lock);

    uint64_t covered_;
    unsigned most_workers_;
    bool caller_helps_;
    std::vector<Digest> digests_;
    std::vector<bool> done_;
    size_t next_ready_ = 0;  // the next piece add_ready queues
    bool failed_ = false;
    bool stopping_ = false;
    std::deque<Job> queue_;
    std::mutex mutex_;
    std::condition_variable work_queued_;  // workers wait here
    std::condition_variable piece_done_;   // the caller waits here
    std::vector<std::thread> workers_;
    bool workers_started_ = false;
    std::vector<std::unique_ptr<unsigned char[]>> spare_;  // add_from_file's buffers
    int read_error_ = 0;
};

}  // namespace kuvo
