/*
 * Builds an exFAT mount inside a temporary directory with one shell script, undoes it in reverse
 * order, and can link the wallet directory to another folder. Construction ends with either a
 * mount or a reason to skip.
 */
#include "exfat_stick.hpp"

#include <unistd.h>

#include "cli_fixture.hpp"
#include "test_home.hpp"

namespace kuvo::test {

ExfatStick::ExfatStick() {
    if (::getuid() != 0) {
        reason_ = "needs root for a loop device and a FUSE mount";
        return;
    }
    std::string out = run_shell(
        "command -v mkfs.exfat && command -v mount.exfat-fuse && command -v losetup "
        "|| { echo 'no exfatprogs/exfat-fuse/losetup'; exit 0; }\n"
        "[ -c /dev/fuse ] || { echo 'no /dev/fuse'; exit 0; }\n"
        "cd '" +
            place_.path() +
            "' && truncate -s 64M image && mkfs.exfat image >/dev/null || exit 0\n"
            "device=$(losetup -f --show image 2>/dev/null) || { echo 'no loop device'; exit 0; }\n"
            "echo \"$device\" > device && mkdir mount && "
            "mount.exfat-fuse \"$device\" mount 2>/dev/null && echo mounted",
        true);
    // The tool paths printed by "command -v" come first, so only the end of the output tells
    // success.
    mounted_ = out.ends_with("mounted\n");
    if (!mounted_) reason_ = "no exFAT stick can be made here: " + out;
}

ExfatStick::~ExfatStick() {
    if (mounted_) run_shell("umount '" + mount() + "'", true);
    // Not tied to mounted_: the device name is written before mounting, so a failed mount still
    // gets its loop device detached.
    if (file_exists(place_ / "device"))
        run_shell("losetup -d $(cat '" + place_ / "device" + "')", true);
}

void keep_wallets_in(const std::string &folder) {
    const std::string directory = wallet_directory_of(kCliApp);
    run_shell("mkdir -p '" + folder + "' '" + wallets_root() + "'");
    // symlink() fails on a name already taken, so call this before the wallet directory exists.
    ASSERT_EQ(0, ::symlink(folder.c_str(), directory.substr(0, directory.size() - 1).c_str()));
}

}  // namespace kuvo::test
