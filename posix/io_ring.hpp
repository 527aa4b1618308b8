// The smallest io_uring the engine needs, through liburing: positioned
// reads and writes and flushes handed to the kernel's own workers, and their
// completions.
#pragma once

#include <liburing.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "posix_file.hpp"

namespace kuvo {

// Whether a request that failed in the ring was the kernel refusing to run
// it there (a sandbox's filter, an old kernel, an operation it does not
// know) rather than the I/O failing: the caller then does it itself.
bool io_uring_refused(int error);

// Where the run writer, the parallel reads and the batch of new files hand
// their requests: the kernel's ring (IoRing), or in tests a fake that
// completes them short, out of order or with an error.
class Submitter {
public:
    struct Completion {
        uint64_t tag;
        int result;  // bytes moved, or -errno
    };
    virtual ~Submitter() = default;
    // Hands a write of `size` bytes at `offset` to a worker, tagged with
    // `tag`; it runs while the caller goes on. The buffer must stay
    // untouched until its completion is taken. False (errno set) if the
    // request was not taken: it never runs.
    virtual bool submit_write(int fd, const void *buffer, uint32_t size, uint64_t offset,
                              uint64_t tag) = 0;
    // The same for a read into `buffer`.
    virtual bool submit_read(int fd, void *buffer, uint32_t size, uint64_t offset,
                             uint64_t tag) = 0;
    // The same for an fdatasync of `fd`, or an fsync.
    virtual bool submit_datasync(int fd, uint64_t tag) = 0;
    virtual bool submit_fsync(int fd, uint64_t tag) = 0;
    // The same for starting the disk's writeback of `size` bytes at
    // `offset` (start_writeback), so that its cost falls on a worker; false
    // (errno set) where it cannot be handed over, and the caller starts it.
    virtual bool submit_writeback(int, uint64_t, uint32_t, uint64_t) {
        errno = ENOSYS;
        return false;
    }
    // Waits for the next completion of a submitted request. With none in
    // flight there is nothing to wait for: it returns at once with tag 0
    // and result -ECHILD.
    virtual Completion wait() = 0;
};

class IoRing final : public Submitter {
public:
    IoRing() = default;
    IoRing(const IoRing &) = delete;
    IoRing &operator=(const IoRing &) = delete;
    // Takes the ring down. The owner waits for every submitted request
    // first: a write still running reads its buffer.
    ~IoRing() override;

    // Sets up a ring of `entries` slots; false (errno set) where the kernel
    // has no io_uring or refuses it (an old kernel, a sandbox).
    bool open(unsigned entries);
    bool ready() const { return ready_; }

    bool submit_write(int fd, const void *buffer, uint32_t size, uint64_t offset,
                      uint64_t tag) override;
    bool submit_read(int fd, void *buffer, uint32_t size, uint64_t offset, uint64_t tag) override;
    bool submit_datasync(int fd, uint64_t tag) override;
    bool submit_fsync(int fd, uint64_t tag) override;
    bool submit_writeback(int fd, uint64_t offset, uint32_t size, uint64_t tag) override;
    // Where the kernel will not wait (it refuses io_uring_enter as misused),
    // the completion ring is watched instead: the workers still post there,
    // and no buffer is let go before its request is done.
    Completion wait() override;

private:
    // Queues a prepared request and hands it to the kernel. A request it
    // does not take stays in the submission ring unseen as long as nothing
    // is submitted again: from then on the ring takes no request, and the
    // callers do the rest themselves.
    bool submit(io_uring_sqe *entry, uint64_t tag);

    io_uring ring_{};
    bool ready_ = false;
    bool taking_ = true;
    unsigned in_flight_ = 0;  // requests taken whose completion is not yet taken
};

// Closes `file`, the last reference to a file no name leads to any more
// (a wallet just replaced), without waiting for the kernel to free it: its
// blocks and cached pages went in the close itself, 0.35 s to 1.5 s for a
// 1 GiB file on ext4 mounted with discard here, longer than the rest of a
// save's end. Registered with a ring of its own that is then taken down,
// the file is let go by the kernel's own worker once the caller has gone
// on. Without io_uring it is closed here. Any lock on it must be released
// first: it would last as long as the file.
void close_in_background(FileDescriptor file);

}  // namespace kuvo
