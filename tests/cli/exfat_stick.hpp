// A real exFAT file system, as on a USB stick: an image on a loop device,
// mounted through FUSE. It makes no unnamed files (O_TMPFILE) and no hard
// links. Only root can make one, and only where exfatprogs, exfat-fuse, a
// loop device and /dev/fuse are there; a test skips where it cannot.
#pragma once

#include <string>

#include "temp_dir.hpp"

namespace kuvo::test {

class ExfatStick {
public:
    ExfatStick();
    // Unmounted and detached.
    ~ExfatStick();
    ExfatStick(const ExfatStick &) = delete;
    ExfatStick &operator=(const ExfatStick &) = delete;

    bool mounted() const { return mounted_; }
    // Why there is no stick, when there is none.
    const std::string &reason() const { return reason_; }
    // Where it is mounted.
    std::string mount() const { return place_ / "mount"; }

private:
    TempDir place_;
    bool mounted_ = false;
    std::string reason_;
};

// Makes the program's wallet directory under the test home a symbolic link
// to `folder` (made if missing), so that its wallets live there.
void keep_wallets_in(const std::string &folder);

}  // namespace kuvo::test
