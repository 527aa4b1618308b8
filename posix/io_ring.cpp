#include "io_ring.hpp"

#include <sys/vfs.h>
#include <time.h>

#include <cerrno>

namespace kuvo {

bool io_uring_refused(int error) {
    return error == EPERM || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

IoRing::~IoRing() {
    if (ready_) io_uring_queue_exit(&ring_);
}

bool IoRing::open(unsigned entries) {
    int status = io_uring_queue_init(entries, &ring_, 0);
    if (status < 0) {
        errno = -status;
        return false;
    }
    ready_ = true;
    // A kernel older than 5.7 (no fast poll) may not know IOSQE_ASYNC: such
    // a ring is not used.
    if (!(ring_.features & IORING_FEAT_FAST_POLL)) {
        io_uring_queue_exit(&ring_);
        ready_ = false;
        errno = ENOSYS;
        return false;
    }
    return true;
}

bool IoRing::submit_write(int fd, const void *buffer, uint32_t size, uint64_t offset,
                          uint64_t tag) {
    io_uring_sqe *entry = taking_ ? io_uring_get_sqe(&ring_) : nullptr;
    if (entry != nullptr) io_uring_prep_write(entry, fd, buffer, size, offset);
    return submit(entry, tag);
}

bool IoRing::submit_read(int fd, void *buffer, uint32_t size, uint64_t offset, uint64_t tag) {
    io_uring_sqe *entry = taking_ ? io_uring_get_sqe(&ring_) : nullptr;
    if (entry != nullptr) io_uring_prep_read(entry, fd, buffer, size, offset);
    return submit(entry, tag);
}

bool IoRing::submit_datasync(int fd, uint64_t tag) {
    io_uring_sqe *entry = taking_ ? io_uring_get_sqe(&ring_) : nullptr;
    if (entry != nullptr) io_uring_prep_fsync(entry, fd, IORING_FSYNC_DATASYNC);
    return submit(entry, tag);
}

bool IoRing::submit_fsync(int fd, uint64_t tag) {
    io_uring_sqe *entry = taking_ ? io_uring_get_sqe(&ring_) : nullptr;
    if (entry != nullptr) io_uring_prep_fsync(entry, fd, 0);
    return submit(entry, tag);
}

bool IoRing::submit_writeback(int fd, uint64_t offset, uint32_t size, uint64_t tag) {
    io_uring_sqe *entry = taking_ ? io_uring_get_sqe(&ring_) : nullptr;
    if (entry != nullptr)
        io_uring_prep_sync_file_range(entry, fd, size, offset, SYNC_FILE_RANGE_WRITE);
    return submit(entry, tag);
}

bool IoRing::submit(io_uring_sqe *entry, uint64_t tag) {
    if (entry == nullptr) {
        errno = EBUSY;
        return false;
    }
    // Straight to a worker: tried inline first, the copy to or from the
    // page cache would run in this thread and overlap nothing.
    io_uring_sqe_set_flags(entry, IOSQE_ASYNC);
    io_uring_sqe_set_data64(entry, tag);
    int taken;
    do {
        taken = io_uring_submit(&ring_);
    } while (taken == -EINTR);
    if (taken == 1) {
        ++in_flight_;
        return true;
    }
    taking_ = false;
    errno = taken < 0 ? -taken : EAGAIN;
    return false;
}

IoRing::Completion IoRing::wait() {
    // Neither the kernel's wait nor the watch of the completion ring below
    // would ever end.
    if (in_flight_ == 0) return {0, -ECHILD};
    io_uring_cqe *done = nullptr;
    int status;
    do {
        status = io_uring_wait_cqe(&ring_, &done);
    } while (status == -EINTR || status == -EAGAIN || status == -EBUSY);
    while (status < 0) {
        if (io_uring_cq_ready(&ring_) > 0) {
            status = io_uring_peek_cqe(&ring_, &done);
        } else {
            timespec pause{0, 100 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    Completion completion{io_uring_cqe_get_data64(done), done->res};
    io_uring_cqe_seen(&ring_, done);
    --in_flight_;
    return completion;
}

// A FUSE file system keeps a replaced file that is still open under a
// hidden name (".fuse_hiddenN") until its last close reaches the daemon:
// closed later, it would still stand beside the wallet once the call has
// returned, on a stick the user may pull out next.
static bool on_fuse(int fd) {
    constexpr long kFuseMagic = 0x65735546;
    struct statfs where;
    return ::fstatfs(fd, &where) != 0 || where.f_type == kFuseMagic;
}

void close_in_background(FileDescriptor file) {
    io_uring ring{};
    if (!file.valid() || on_fuse(file.get()) || io_uring_queue_init(1, &ring, 0) < 0) return;
    const int fd = file.get();
    // The ring holds the file now; the close only drops this reference.
    if (io_uring_register_files(&ring, &fd, 1) == 0) file.close();
    io_uring_queue_exit(&ring);
}

}  // namespace kuvo
