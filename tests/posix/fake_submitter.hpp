// A stand-in for the kernel's ring: does each request itself when it is
// submitted, then hands its completions back as a failing device might —
// short, in another order, or with an error at a chosen request.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>

#include "io_ring.hpp"

namespace kuvo::test {

class FakeSubmitter final : public Submitter {
public:
    struct Behaviour {
        bool short_counts = false;  // moves only half of each read or write
        bool reversed = false;      // completes the newest request first
        int fail_at = 0;            // the n-th request (1-based) fails with `error`
        int error = EIO;
        bool refuse_at_fail = false;  // the n-th is not taken at all
    };
    explicit FakeSubmitter(Behaviour behaviour) : behaviour_(behaviour) {}

    bool submit_write(int fd, const void *buffer, uint32_t size, uint64_t offset,
                      uint64_t tag) override {
        return take(tag, [&] { return ::pwrite(fd, buffer, moved(size), offset); });
    }
    bool submit_read(int fd, void *buffer, uint32_t size, uint64_t offset, uint64_t tag) override {
        return take(tag, [&] { return ::pread(fd, buffer, moved(size), offset); });
    }
    bool submit_datasync(int fd, uint64_t tag) override {
        return take(tag, [&] { return static_cast<ssize_t>(::fdatasync(fd)); });
    }
    bool submit_fsync(int fd, uint64_t tag) override {
        return take(tag, [&] { return static_cast<ssize_t>(::fsync(fd)); });
    }
    Completion wait() override {
        Completion next = behaviour_.reversed ? done_.back() : done_.front();
        behaviour_.reversed ? done_.pop_back() : done_.pop_front();
        return next;
    }

    int requests() const { return requests_; }

private:
    uint32_t moved(uint32_t size) const {
        return behaviour_.short_counts && size > 1 ? size / 2 : size;
    }
    template <class Operation>
    bool take(uint64_t tag, Operation operation) {
        ++requests_;
        if (requests_ == behaviour_.fail_at) {
            if (behaviour_.refuse_at_fail) {
                errno = behaviour_.error;
                return false;
            }
            done_.push_back({tag, -behaviour_.error});
            return true;
        }
        ssize_t result = operation();
        done_.push_back({tag, result < 0 ? -errno : static_cast<int>(result)});
        return true;
    }

    Behaviour behaviour_;
    std::deque<Completion> done_;
    int requests_ = 0;
};

}  // namespace kuvo::test
