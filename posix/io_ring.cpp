#include "io_ring.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kuvo {
namespace {

// The ring's indices are shared with the kernel: our stores must be seen
// after the slot they publish, its stores before the slot we read.
unsigned load_acquire(unsigned *field) {
    return std::atomic_ref<unsigned>(*field).load(std::memory_order_acquire);
}

void store_release(unsigned *field, unsigned value) {
    std::atomic_ref<unsigned>(*field).store(value, std::memory_order_release);
}

template <class T>
T *at(void *base, uint32_t offset) {
    return reinterpret_cast<T *>(static_cast<char *>(base) + offset);
}

int enter(int ring, unsigned to_submit, unsigned min_complete, unsigned flags) {
    return static_cast<int>(
        ::syscall(__NR_io_uring_enter, ring, to_submit, min_complete, flags, nullptr, 0));
}

}  // namespace

bool io_uring_refused(int error) {
    return error == EPERM || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

IoRing::~IoRing() {
    for (Mapping *mapping : {&sqes_, &cq_, &sq_})
        if (mapping->address != nullptr) ::munmap(mapping->address, mapping->size);
}

bool IoRing::map(Mapping &mapping, size_t size, uint64_t offset) {
    void *address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                           ring_.get(), static_cast<off_t>(offset));
    if (address == MAP_FAILED) return false;
    mapping = {address, size};
    return true;
}

bool IoRing::open(unsigned entries) {
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    FileDescriptor ring(static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params)));
    if (!ring.valid()) return false;
    // A kernel older than 5.7 (no fast poll) may not know IOSQE_ASYNC, and
    // one older than 5.4 maps the rings apart: such a ring is not used.
    if (!(params.features & IORING_FEAT_SINGLE_MMAP) ||
        !(params.features & IORING_FEAT_FAST_POLL)) {
        errno = ENOSYS;
        return false;
    }
    ring_ = std::move(ring);
    size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    if (!map(sq_, std::max(sq_size, cq_size), IORING_OFF_SQ_RING) ||
        !map(sqes_, params.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES)) {
        ring_.close();
        return false;
    }
    sq_tail_ = at<unsigned>(sq_.address, params.sq_off.tail);
    sq_mask_ = at<unsigned>(sq_.address, params.sq_off.ring_mask);
    sq_array_ = at<unsigned>(sq_.address, params.sq_off.array);
    cq_head_ = at<unsigned>(sq_.address, params.cq_off.head);
    cq_tail_ = at<unsigned>(sq_.address, params.cq_off.tail);
    cq_mask_ = at<unsigned>(sq_.address, params.cq_off.ring_mask);
    cqe_slots_ = at<io_uring_cqe>(sq_.address, params.cq_off.cqes);
    sqe_slots_ = static_cast<io_uring_sqe *>(sqes_.address);
    return true;
}

bool IoRing::submit_write(int fd, const void *buffer, uint32_t size, uint64_t offset,
                          uint64_t tag) {
    return submit(IORING_OP_WRITE, fd, buffer, size, offset, tag);
}

bool IoRing::submit_read(int fd, void *buffer, uint32_t size, uint64_t offset, uint64_t tag) {
    return submit(IORING_OP_READ, fd, buffer, size, offset, tag);
}

bool IoRing::submit_datasync(int fd, uint64_t tag) {
    return submit(IORING_OP_FSYNC, fd, nullptr, 0, 0, tag, IORING_FSYNC_DATASYNC);
}

bool IoRing::submit_fsync(int fd, uint64_t tag) {
    return submit(IORING_OP_FSYNC, fd, nullptr, 0, 0, tag);
}

bool IoRing::submit(unsigned char opcode, int fd, const void *buffer, uint32_t size,
                    uint64_t offset, uint64_t tag, uint32_t flags) {
    unsigned tail = *sq_tail_;  // only this process moves the tail
    unsigned slot = tail & *sq_mask_;
    io_uring_sqe &sqe = sqe_slots_[slot];
    std::memset(&sqe, 0, sizeof sqe);
    sqe.opcode = opcode;
    // Straight to a worker: tried inline first, the copy to or from the
    // page cache would run in this thread and overlap nothing.
    sqe.flags = IOSQE_ASYNC;
    sqe.fd = fd;
    sqe.addr = reinterpret_cast<uint64_t>(buffer);
    sqe.len = size;
    sqe.off = offset;
    sqe.fsync_flags = flags;
    sqe.user_data = tag;
    sq_array_[slot] = slot;
    store_release(sq_tail_, tail + 1);
    int taken;
    do {
        taken = enter(ring_.get(), 1, 0, 0);
    } while (taken < 0 && errno == EINTR);
    if (taken == 1) return true;
    // Not taken: the entry is withdrawn, so that it can never run later.
    store_release(sq_tail_, tail);
    if (taken == 0) errno = EAGAIN;
    return false;
}

IoRing::Completion IoRing::wait() {
    unsigned head = *cq_head_;  // only this process moves the head
    while (load_acquire(cq_tail_) == head) {
        if (enter(ring_.get(), 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR &&
            errno != EAGAIN && errno != EBUSY)
            std::abort();
    }
    const io_uring_cqe &cqe = cqe_slots_[head & *cq_mask_];
    Completion completion{cqe.user_data, cqe.res};
    store_release(cq_head_, head + 1);
    return completion;
}

}  // namespace kuvo
