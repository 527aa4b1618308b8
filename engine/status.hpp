// How the engine's operations say how they went.
#pragma once

#include <kuvo/wallet.h>

#include <cerrno>

namespace kuvo {

// A wallet_status code and, for a failure, errno as it was where the
// failure happened. Carrying errno with the code keeps it from whatever
// runs afterwards (closing, unlinking, wiping, a destructor on the way
// out); the public functions restore it as they return the code.
class [[nodiscard]] Status {
public:
    Status() = default;  // success
    // A failure here and now: errno as it stands.
    static Status failed(int code) { return Status(code, errno); }
    static Status failed(int code, int error) { return Status(code, error); }

    bool ok() const { return code_ == WALLET_OK; }
    int code() const { return code_; }
    int error() const { return error_; }
    // This status turned into another code, errno kept.
    Status as(int code) const { return ok() ? *this : Status(code, error_); }
    // The same, but a cancel the caller asked for stays one.
    Status as_unless_cancelled(int code) const {
        return code_ == WALLET_CANCELLED ? *this : as(code);
    }
    // For the caller of a public function: the code returned, errno set.
    int report() const {
        if (!ok()) errno = error_;
        return code_;
    }

private:
    Status(int code, int error) : code_(code), error_(error) {}
    int code_ = WALLET_OK;
    int error_ = 0;
};

}  // namespace kuvo
