// Large reads and writes in runs, moved by the kernel's own workers
// (io_uring) while this thread works on the runs already moved. Where the
// kernel offers no io_uring, or for work too small to gain from it, the
// same runs are moved in place, one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "in_flight.hpp"
#include "io_ring.hpp"
#include "posix_file.hpp"

namespace kuvo {

// Reads `size` bytes from `offset` on into `buffer`, `run` bytes at a time,
// and hands each run to `arrived(start, length)` in file order once it and
// every run before it are in. Several runs are read at once, so that the
// page faults of fresh memory overlap. False (errno set) on a read error,
// an end of file before `size` bytes, or when `arrived` returns false;
// nothing is reading into the buffer after it returns.
// The requests go to `submitter` if given (a test's), else to a ring of
// its own.
bool read_in_runs(int fd, long long offset, unsigned char *buffer, size_t size, size_t run,
                  const std::function<bool(size_t start, size_t length)> &arrived,
                  Submitter *submitter = nullptr);

// Reads exactly `size` bytes from the descriptor's offset on, into the
// memory `place` gives for each stretch of them (asked for right before the
// stretch is read, so the owner of that memory knows what may have been
// written). The descriptor's offset ends past what was read, on every path.
// More than one run from a regular file is read several runs at once
// (read_in_runs) into one stretch of all of it, so that the faults of the
// fresh memory it fills overlap; anything else is read in order a run at a
// time, so that an early end costs only what came. False on an error
// (errno set) or an early end (errno EIO), whichever way it was read.
// `arrived`, if given, is told how many bytes are in, in order, as they come.
bool read_value_from(int fd, size_t size, size_t run,
                     const std::function<unsigned char *(uint64_t offset, size_t length)> &place,
                     const std::function<void(uint64_t done)> &arrived = {});

// Writes a file front to back in runs, each one's copy into the page cache
// running in a kernel worker while the caller prepares the next, and each
// one's writeback started as soon as it is in. In the background the file
// is also flushed now and then (fdatasync in a worker), so that the disk's
// cache empties while the caller works rather than all at its final fsync;
// such a flush that fails fails the writer, and is never retried. The
// caller's fsync still decides whether the file is safe.
class RunWriter {
public:
    enum class Mode { kInPlace, kInBackground };
    // Writes to `fd` from `offset` on, in the background if `mode` asks for
    // it and the kernel can; through `submitter` if given (a test's).
    RunWriter(int fd, long long offset, Mode mode, Submitter *submitter = nullptr);
    // The mode for writing `total` bytes in runs of `run`: in the
    // background once they span several; less gains nothing from setting up
    // a ring.
    static Mode mode_for(size_t total, size_t run) {
        return total > run ? Mode::kInBackground : Mode::kInPlace;
    }
    RunWriter(const RunWriter &) = delete;
    RunWriter &operator=(const RunWriter &) = delete;
    // Waits for every write still running, so none outlives its buffer.
    ~RunWriter();

    // Queues the next run. Its bytes must stay untouched until finish()
    // returns. False (errno set) once any run has failed.
    bool write(const void *run, size_t size);
    // Waits until every run that ends at or before the file's offset `end`
    // is written, so that its buffer may be used again; false (errno set)
    // once any run has failed.
    bool wait_written(long long end);
    // Waits for all runs; true when every byte was written.
    bool finish();

private:
    // Runs handed to the workers and not yet written. Buffered writes to one
    // file take turns in the kernel, and a run written into fresh page
    // cache can take longer than encrypting the next: with room for many,
    // the encrypting thread does not wait for the writer. The runs are the
    // caller's own bytes, so more of them cost no memory.
    static constexpr unsigned kInFlight = 16;
    // Bytes between background flushes; one runs at a time, and a flush
    // still running when the next is due makes that one wait its turn.
    static constexpr long long kFlushEvery = 64 << 20;
    static constexpr uint64_t kFlushTag = ~uint64_t{0};
    // Starting a run's writeback takes the file system's own work (finding
    // its blocks, building the requests): about 0.1 s of the encrypting
    // thread's time per GiB here, so a worker does it. As many at a time
    // as runs; with that many still running, the next run's writeback is
    // left to the flushes, and one that cannot be handed over at all is
    // started here.
    static constexpr uint64_t kWritebackTag = ~uint64_t{0} - 1;
    static constexpr unsigned kWritebacks = kInFlight;
    struct Run {
        const unsigned char *data = nullptr;
        size_t size = 0;
        long long offset = 0;
    };
    bool write_in_place(const Run &run);
    void take_completion(bool start_writeback_of_it);
    void start_writeback_of(const Run &run);
    void start_flush_when_due();
    bool fail(int error);

    int fd_;
    long long offset_;
    IoRing own_ring_;
    Submitter *ring_ = nullptr;  // null: every run in place
    InFlight<Run, kInFlight> runs_;
    Run last_in_place_;
    bool flush_running_ = false;
    unsigned writebacks_running_ = 0;
    bool refused_ = false;  // the kernel refused a request: the rest in place
    long long flushed_to_;  // where the last background flush was started
    int error_ = 0;
};

// Writes a whole buffer to `fd` from offset 0 on in runs (RunWriter), in
// the background when it spans several; true when every byte is written.
bool write_in_runs(int fd, const void *buffer, size_t size, size_t run);

}  // namespace kuvo
