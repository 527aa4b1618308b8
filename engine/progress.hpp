// Tells a caller's wallet_byte_progress how far a long operation has come: first
// 0, then only more than the last time, so that whoever draws a line from
// it never sees it go back (the same bytes may be reported twice by the
// readers underneath).
#pragma once

#include <kuvo/wallet.h>

#include <cstdint>

namespace kuvo {

// Where a handle's or an open's progress goes; empty when nobody asked.
struct ProgressTarget {
    wallet_byte_progress told = nullptr;
    void *user_data = nullptr;
};

class ProgressTeller {
public:
    ProgressTeller(ProgressTarget target, uint64_t total) : target_(target), total_(total) {
        if (target_.told != nullptr) target_.told(0, total_, target_.user_data);
    }
    void tell(uint64_t done) {
        if (target_.told == nullptr || done <= told_) return;
        told_ = done;
        target_.told(done, total_, target_.user_data);
    }
    uint64_t total() const { return total_; }

private:
    ProgressTarget target_;
    uint64_t total_;
    uint64_t told_ = 0;
};

}  // namespace kuvo
