/*
 * Hashes a stretch of bytes in pieces of kPieceSize with SHA-256, on worker threads and on the
 * thread that waits. The add functions queue jobs, run carries each one out, and wait_for and
 * finish block until digests are there. One mutex guards the queue, the results and the spare
 * buffers, and is let go while a piece is read or hashed.
 */
#include "piece_digests.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "posix_file.hpp"
#include "processors.hpp"
#include "threads.hpp"

namespace kuvo {
namespace {

// Hashing runs at about 1.1 GB/s per core, decryption and a read from the
// page cache at several times that: eight workers keep up with an opening.
// A save needs far fewer (encryption is slower than hashing), but idle
// workers cost nothing.
constexpr unsigned kMostWorkers = 8;

// Four processors give three workers, sixteen give eight.
unsigned workers_to_start() {
    // The calling thread hashes too while it waits, so one core needs none.
    return std::min(usable_processors() - 1, kMostWorkers);
}

}  // namespace

// Rounds up, and nothing covered still makes one piece: kPieceSize bytes are one piece, one byte
// more makes two.
size_t pieces_in(uint64_t covered) {
    return std::max<uint64_t>(1, (covered + kPieceSize - 1) / kPieceSize);
}

std::pair<uint64_t, uint64_t> body_range_of_piece(size_t index, uint64_t covered,
                                                  size_t preamble_size) {
    // Pieces are counted from the preamble, the result from the body. With pieces of 1000 bytes, a
    // preamble of 100 and 2500 covered, the body ranges are 0 to 900, 900 to 1900 and 1900 to
    // 2400. Covered must be at least the preamble's size, or the end wraps around.
    uint64_t begin = uint64_t{index} * kPieceSize;
    uint64_t end = std::min<uint64_t>(begin + kPieceSize, covered);
    return {index == 0 ? 0 : begin - preamble_size, end - preamble_size};
}

// done_ takes its length from digests_, so digests_ must be declared before it.
PieceDigests::PieceDigests(uint64_t covered, unsigned most_workers, bool caller_helps)
    : covered_(covered),
      most_workers_(most_workers),
      caller_helps_(caller_helps),
      digests_(pieces_in(covered)),
      done_(digests_.size(), false) {}

// Jobs still queued are dropped, but those already running are finished, so their memory and
// descriptors must last until the joins return. The lock is released first because workers need it
// to see stopping_.
PieceDigests::~PieceDigests() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    work_queued_.notify_all();
    for (std::thread &worker : workers_) worker.join();
}

// Only the pointers are queued: head and rest must stay valid until the piece is done.
void PieceDigests::add(size_t index, const unsigned char *head, size_t head_size,
                       const unsigned char *rest, size_t rest_size, Then then) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Job{index, head, head_size, rest, rest_size, std::move(then)});
    }
    work_queued_.notify_one();
    // A file of one piece is hashed by the caller: no thread for 112 bytes.
    if (index >= 1 && !workers_started_) start_workers();
}


// The piece is read when its job runs, so fd must stay open until then. Its size travels in
// head_size and must not exceed kPieceSize, the size of the buffer it is read into.
void PieceDigests::add_from_file(size_t index, int fd, uint64_t offset, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Job job{index, nullptr, size, nullptr, 0, {}};
        job.fd = fd;
        job.offset = offset;
        queue_.push_back(std::move(job));
    }
    work_queued_.notify_one();
    if (index >= 1 && !workers_started_) start_workers();
}

void PieceDigests::add_read_into(size_t index, int fd, uint64_t offset, unsigned char *into,
                                 size_t size, Then then) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Job job{index, nullptr, size, nullptr, 0, std::move(then)};
        job.fd = fd;
        job.offset = offset;
        job.into = into;
        queue_.push_back(std::move(job));
    }
    work_queued_.notify_one();
    if (index >= 1 && !workers_started_) start_workers();
}

// The first read failure's error, or 0. When finish fails and this is 0, the hashing or a callback
// failed.
int PieceDigests::read_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_error_;
}

void PieceDigests::add_ready(const unsigned char *preamble, size_t preamble_size,
                             const unsigned char *body, uint64_t body_ready, const Then &then) {
    // Resumes where the last call stopped, so body_ready is the total ready from the body's start,
    // and a piece not yet whole waits for a later call.
    for (; next_ready_ < piece_count(); ++next_ready_) {
        auto [begin, end] = body_range(next_ready_, preamble_size);
        if (end > body_ready) return;
        if (next_ready_ == 0) {
            add(0, preamble, preamble_size, body, end, then);
        } else {
            add(next_ready_, body + begin, end - begin, nullptr, 0, then);
        }
    }
}

void PieceDigests::wait_for(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_[index]) {
        // The job taken may be for another piece; the loop goes on until the wanted one is done.
        // Without workers the caller must hash even if it was not meant to help. A piece that was
        // never added is waited for forever.
        if (!queue_.empty() && (caller_helps_ || workers_.empty())) {
            Job job = queue_.front();
            queue_.pop_front();
            run(job, lock);
        } else {
            piece_done_.wait(lock);
        }
    }
}

bool PieceDigests::finish() {
    // Goes on after a failure too, so on return no job still uses the caller's memory.
    for (size_t index = 0; index < piece_count(); ++index) wait_for(index);
    std::lock_guard<std::mutex> lock(mutex_);
    return !failed_;
}

void PieceDigests::start_workers() {
    // Set even if no thread starts, so later adds do not try again. It is not locked, so adding
    // and waiting belong to one thread.
    workers_started_ = true;
    // Without threads (a process limit, say) the caller hashes everything
    // itself as it waits: slower, never wrong.
    unsigned workers = workers_to_start();
    if (most_workers_ != 0) workers = std::min(workers, most_workers_);
    for (unsigned i = workers; i > 0; --i)
        if (!add_thread(workers_, [this] { work(); })) break;
}

void PieceDigests::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Job job = queue_.front();
        queue_.pop_front();
        run(job, lock);
    }
}

// Entered and left with the lock held. Spare buffers are reused, and each has room for a full
// piece, so any of them fits any job.
std::unique_ptr<unsigned char[]> PieceDigests::read_piece(const Job &job,
                                                          std::unique_lock<std::mutex> &lock) {
    std::unique_ptr<unsigned char[]> buffer;
    if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    if (!buffer) buffer.reset(new (std::nothrow) unsigned char[kPieceSize]);
    int error = buffer ? 0 : ENOMEM;
    if (buffer &&
        !pread_exactly(job.fd, buffer.get(), job.head_size, static_cast<long long>(job.offset)))
        error = errno != 0 ? errno : EIO;
    lock.lock();
    if (error == 0) return buffer;
    if (read_error_ == 0) read_error_ = error;
    if (buffer) spare_.push_back(std::move(buffer));
    return nullptr;
}

bool PieceDigests::read_into(const Job &job, std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    bool read = pread_exactly(job.fd, job.into, job.head_size, static_cast<long long>(job.offset));
    // Taken before locking again, while errno is still that of the read.
    int error = read ? 0 : errno != 0 ? errno : EIO;
    lock.lock();
    if (!read && read_error_ == 0) read_error_ = error;
    return read;
}

void PieceDigests::run(const Job &job, std::unique_lock<std::mutex> &lock) {
    std::unique_ptr<unsigned char[]> read;
    const bool arrived = job.fd < 0            ? true
                         : job.into != nullptr ? read_into(job, lock)
                                               : static_cast<bool>(read = read_piece(job, lock));
    if (!arrived) {
        // A failed piece counts as done, or its waiter would never wake; its callback is not
        // called.
        done_[job.index] = true;
        failed_ = true;
        piece_done_.notify_all();
        return;
    }
    lock.unlock();
    gcry_buffer_t parts[2] = {};
    parts[0].size = parts[0].len = job.head_size;
    parts[0].data = read ? read.get() : job.into ? job.into : const_cast<unsigned char *>(job.head);
    parts[1].size = parts[1].len = job.rest_size;
    parts[1].data = const_cast<unsigned char *>(job.rest);
    Digest digest{};
    bool hashed = gcry_md_hash_buffers(GCRY_MD_SHA256, 0, digest.data(), parts,
                                       job.rest_size != 0 ? 2 : 1) == 0;
    // Runs after the hash, so the callback may change the bytes in place. It is called without the
    // lock, perhaps for several pieces at once and out of order; returning false makes finish
    // fail.
    if (hashed && job.then) hashed = job.then(job.index);
    lock.lock();
    if (read) spare_.push_back(std::move(read));
    digests_[job.index] = digest;
    done_[job.index] = true;
    failed_ = failed_ || !hashed;
    // Only the caller waits for pieces; idle workers wait for work.
    piece_done_.notify_all();
}

}  // namespace kuvo
