#include "run_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace kuvo {
namespace {

// Runs read at once: enough for the faults of fresh pages, which a
// hypervisor serves with latency more than work, to overlap (here eight
// read a 1 GiB wallet into fresh memory in 0.23 s, one at a time 0.9 s).
constexpr unsigned kReadsInFlight = 8;

bool read_in_place(int fd, long long offset, unsigned char *buffer, size_t size, size_t run,
                   const std::function<bool(size_t, size_t)> &arrived) {
    for (size_t start = 0; start < size; start += run) {
        size_t length = std::min(run, size - start);
        if (!pread_exactly(fd, buffer + start, length, offset + static_cast<long long>(start)))
            return false;
        if (!arrived(start, length)) return false;
    }
    return true;
}

// A run being read, and whether its read is complete.
struct ReadRun {
    size_t start = 0, length = 0;
    bool complete = false;
};

}  // namespace

bool read_in_runs(int fd, long long offset, unsigned char *buffer, size_t size, size_t run,
                  const std::function<bool(size_t, size_t)> &arrived, Submitter *submitter) {
    IoRing own_ring;
    if (size <= run || run > UINT32_MAX ||
        (submitter == nullptr && !own_ring.open(2 * kReadsInFlight)))
        return read_in_place(fd, offset, buffer, size, run, arrived);
    Submitter &ring = submitter != nullptr ? *submitter : own_ring;
    InFlight<ReadRun, kReadsInFlight> reads;
    auto running = [&reads] { return reads.count([](const ReadRun &r) { return !r.complete; }); };
    size_t next_read = 0, next_handed = 0;
    int error = 0;
    bool refused = false;
    while (next_handed < size && error == 0) {
        while (!refused && next_read < size && !reads.full()) {
            size_t length = std::min(run, size - next_read);
            unsigned tag = reads.claim({next_read, length, false});
            if (!ring.submit_read(fd, buffer + next_read, static_cast<uint32_t>(length),
                                  static_cast<uint64_t>(offset) + next_read, tag)) {
                reads.take(tag);
                // A request the kernel did not take (a sandbox that filters
                // io_uring_enter, say) never runs: the rest is read by this
                // thread, once the reads it took are in.
                refused = true;
                break;
            }
            next_read += length;
        }
        if (error != 0 || running() == 0) break;
        Submitter::Completion done = ring.wait();
        ReadRun &slot = reads.at(done.tag);
        slot.complete = true;
        size_t got = done.result > 0 ? static_cast<size_t>(done.result) : 0;
        if (got < slot.length &&
            !pread_exactly(fd, buffer + slot.start + got, slot.length - got,
                           offset + static_cast<long long>(slot.start + got))) {
            error = errno;
            break;
        }
        // Handed on in file order, however the reads completed.
        for (long tag; (tag = reads.find([&](const ReadRun &r) {
                           return r.complete && r.start == next_handed;
                       })) >= 0;) {
            ReadRun ready = reads.take(static_cast<uint64_t>(tag));
            if (!arrived(ready.start, ready.length)) {
                error = EIO;
                break;
            }
            next_handed += ready.length;
        }
    }
    // No worker may still write into the buffer once this returns.
    while (running() > 0) reads.at(ring.wait().tag).complete = true;
    if (error != 0) {
        errno = error;
        return false;
    }
    // What the ring did not take is read here, in order.
    return next_handed == size ||
           read_in_place(fd, offset + static_cast<long long>(next_handed), buffer + next_handed,
                         size - next_handed, run, [&](size_t start, size_t length) {
                             return arrived(next_handed + start, length);
                         });
}

bool read_value_from(int fd, size_t size, size_t run,
                     const std::function<unsigned char *(uint64_t, size_t)> &place,
                     const std::function<void(uint64_t)> &arrived) {
    struct stat info;
    off_t start;
    if (size > run && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        (start = ::lseek(fd, 0, SEEK_CUR)) >= 0) {
        // The runs may land anywhere in it.
        bool read = read_in_runs(fd, start, place(0, size), size, run,
                                 [&arrived](size_t begin, size_t length) {
                                     if (arrived) arrived(begin + length);
                                     return true;
                                 });
        int saved = errno;
        // A file that ends early was read to its end.
        off_t available = info.st_size > start ? info.st_size - start : 0;
        off_t advanced = read ? static_cast<off_t>(size)
                              : std::min<off_t>(available, static_cast<off_t>(size));
        bool moved = ::lseek(fd, start + advanced, SEEK_SET) >= 0;
        errno = saved;
        return read && moved;
    }
    for (size_t done = 0; done < size;) {
        size_t chunk = std::min(run, size - done);
        if (!read_exactly(fd, place(done, chunk), chunk)) return false;
        done += chunk;
        if (arrived) arrived(done);
    }
    return true;
}

RunWriter::RunWriter(int fd, long long offset, Mode mode, Submitter *submitter)
    : fd_(fd), offset_(offset), flushed_to_(offset) {
    // Without a ring every run is written in place; nothing else changes.
    if (mode != Mode::kInBackground) return;
    if (submitter != nullptr) {
        ring_ = submitter;
    } else if (own_ring_.open(2 * kInFlight + kWritebacks)) {
        ring_ = &own_ring_;
    }
}

RunWriter::~RunWriter() { finish(); }

bool RunWriter::fail(int error) {
    if (error_ == 0) error_ = error;
    errno = error_;
    return false;
}

bool RunWriter::write(const void *data, size_t size) {
    if (error_ != 0) return fail(error_);
    if (size == 0) return true;
    Run run{static_cast<const unsigned char *>(data), size, offset_};
    offset_ += static_cast<long long>(size);
    if (ring_ == nullptr || refused_ || size > UINT32_MAX) return write_in_place(run);
    while (runs_.full()) take_completion(true);
    if (error_ != 0) return fail(error_);
    unsigned slot = runs_.claim(run);
    if (!ring_->submit_write(fd_, run.data, static_cast<uint32_t>(run.size),
                             static_cast<uint64_t>(run.offset), slot)) {
        runs_.take(slot);
        // Not taken, so it never runs: this run and the rest are written
        // here (a sandbox may refuse io_uring_enter after set-up).
        refused_ = true;
        return write_in_place(run);
    }
    start_flush_when_due();
    return true;
}

// The writeback of each run written in place starts once the next one is
// written; the last one goes to disk with the caller's fsync anyway.
bool RunWriter::write_in_place(const Run &run) {
    if (last_in_place_.size != 0) start_writeback(fd_, last_in_place_.offset, last_in_place_.size);
    if (!pwrite_full(fd_, run.data, run.size, run.offset)) return fail(errno);
    last_in_place_ = run;
    return true;
}

void RunWriter::start_flush_when_due() {
    if (flush_running_ || offset_ - flushed_to_ < kFlushEvery) return;
    // A flush that cannot be started only loses its head start.
    if (!ring_->submit_datasync(fd_, kFlushTag)) return;
    flush_running_ = true;
    flushed_to_ = offset_;
}

// Takes the next completion. A write's worker may have left part of its run
// unwritten (a short count, or an error, which this thread's own write then
// reports for certain): that part is written here.
void RunWriter::take_completion(bool start_writeback_of_it) {
    Submitter::Completion done = ring_->wait();
    if (done.tag == kWritebackTag) {
        // Only a hint: whatever became of it, the flushes decide.
        --writebacks_running_;
        return;
    }
    if (done.tag == kFlushTag) {
        flush_running_ = false;
        // A flush the kernel would not run in a worker only loses its head
        // start; one that ran and failed fails the file.
        if (done.result < 0 && !io_uring_refused(-done.result)) fail(-done.result);
        return;
    }
    Run run = runs_.take(done.tag);
    if (error_ != 0) return;
    size_t written = done.result > 0 ? static_cast<size_t>(done.result) : 0;
    if (written < run.size && !pwrite_full(fd_, run.data + written, run.size - written,
                                           run.offset + static_cast<long long>(written))) {
        fail(errno);
        return;
    }
    if (start_writeback_of_it) start_writeback_of(run);
}

void RunWriter::start_writeback_of(const Run &run) {
    if (writebacks_running_ >= kWritebacks) return;
    if (ring_->submit_writeback(fd_, static_cast<uint64_t>(run.offset),
                                static_cast<uint32_t>(run.size), kWritebackTag)) {
        ++writebacks_running_;
        return;
    }
    start_writeback(fd_, run.offset, run.size);
}

bool RunWriter::wait_written(long long end) {
    while (error_ == 0 && runs_.find([end](const Run &run) {
        return run.offset + static_cast<long long>(run.size) <= end;
    }) >= 0)
        take_completion(true);
    if (error_ != 0) return fail(error_);
    return true;
}

bool RunWriter::finish() {
    while (!runs_.empty() || flush_running_ || writebacks_running_ != 0) take_completion(false);
    if (error_ != 0) return fail(error_);
    return true;
}

bool write_in_runs(int fd, const void *buffer, size_t size, size_t run) {
    RunWriter writer(fd, 0, RunWriter::mode_for(size, run));
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    for (size_t done = 0; done < size; done += run)
        if (!writer.write(bytes + done, std::min(run, size - done))) return false;
    return writer.finish();
}

}  // namespace kuvo
