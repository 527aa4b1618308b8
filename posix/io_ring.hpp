// The smallest io_uring the engine needs: positioned reads and writes
// handed to the kernel's own workers, and their completions. Spoken through the raw
// system calls, so that nothing beyond the C library is linked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "posix_file.hpp"

struct io_uring_sqe;
struct io_uring_cqe;

namespace kuvo {

// Whether a request that failed in the ring was the kernel refusing to run
// it there (a sandbox's filter, an old kernel, an operation it does not
// know) rather than the I/O failing: the caller then does it itself.
bool io_uring_refused(int error);

class IoRing {
public:
    IoRing() = default;
    IoRing(const IoRing &) = delete;
    IoRing &operator=(const IoRing &) = delete;
    // Unmaps the rings and closes the ring's descriptor. The owner waits for
    // every submitted write first: a write still running reads its buffer.
    ~IoRing();

    // Sets up a ring of `entries` slots; false (errno set) where the kernel
    // has no io_uring or refuses it (an old kernel, a sandbox).
    bool open(unsigned entries);
    bool ready() const { return ring_.valid(); }

    // Hands a write of `size` bytes at `offset` to a kernel worker, tagged
    // with `tag`; it runs while the caller goes on. The buffer must stay
    // untouched until its completion is taken. False (errno set) if the
    // kernel did not take it.
    bool submit_write(int fd, const void *buffer, uint32_t size, uint64_t offset, uint64_t tag);
    // The same for a read into `buffer`.
    bool submit_read(int fd, void *buffer, uint32_t size, uint64_t offset, uint64_t tag);
    // The same for an fdatasync of `fd`, or an fsync.
    bool submit_datasync(int fd, uint64_t tag);
    bool submit_fsync(int fd, uint64_t tag);

    struct Completion {
        uint64_t tag;
        int result;  // bytes moved, or -errno
    };
    // Waits for the next completion of a submitted request. A ring that
    // cannot be waited on (the kernel refusing it as misused) ends the
    // process: its workers might still be moving bytes into memory that is
    // about to be freed.
    Completion wait();

private:
    bool submit(unsigned char opcode, int fd, const void *buffer, uint32_t size,
                uint64_t offset, uint64_t tag, uint32_t flags = 0);

    struct Mapping {
        void *address = nullptr;
        size_t size = 0;
    };
    bool map(Mapping &mapping, size_t size, uint64_t offset);

    FileDescriptor ring_;
    Mapping sq_, cq_, sqes_;  // cq_ stays empty where one mapping holds both rings
    unsigned *sq_tail_ = nullptr, *sq_mask_ = nullptr, *sq_array_ = nullptr;
    unsigned *cq_head_ = nullptr, *cq_tail_ = nullptr, *cq_mask_ = nullptr;
    io_uring_sqe *sqe_slots_ = nullptr;
    io_uring_cqe *cqe_slots_ = nullptr;
};

}  // namespace kuvo
