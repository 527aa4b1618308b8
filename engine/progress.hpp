// Tells a caller's wallet_progress_fn how far a long operation has come: first
// 0, then only more than the last time, so that whoever draws a line from
// it never sees it go back (the same bytes may be reported twice by the
// readers underneath). Once the caller asked to cancel, nothing more is
// told, and the operation stops at its next chance to.
#pragma once

#include <kuvo/wallet.h>

#include <cstdint>

namespace kuvo {

// Where a hardened key's derivation is told (key_derivation.hpp); empty
// when nobody asked.
struct DerivationProgress {
    wallet_derivation_fn told = nullptr;
    void *user_data = nullptr;
};

// Where a handle's or an operation's progress goes; empty when nobody asked.
struct ProgressTarget {
    wallet_progress_fn told = nullptr;
    void *user_data = nullptr;
    DerivationProgress derivation;  // the key's, before any byte is told
};

class ProgressTeller {
public:
    ProgressTeller(ProgressTarget target, uint64_t total) : target_(target), total_(total) {
        if (target_.told != nullptr) cancelled_ = target_.told(0, total_, target_.user_data) != 0;
    }
    // False once the caller asked to cancel.
    bool tell(uint64_t done) {
        if (cancelled_) return false;
        if (target_.told == nullptr || done <= told_) return true;
        told_ = done;
        cancelled_ = target_.told(done, total_, target_.user_data) != 0;
        return !cancelled_;
    }
    bool cancelled() const { return cancelled_; }
    uint64_t total() const { return total_; }

private:
    ProgressTarget target_;
    uint64_t total_;
    uint64_t told_ = 0;
    bool cancelled_ = false;
};

}  // namespace kuvo
