/*
 * Copies a stream through one reused buffer into a memfd, then rewinds it for the caller.
 */
#include "memory_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "wipe.hpp"

namespace kuvo {

FileDescriptor hold_in_memory(int fd, uint64_t limit, uint64_t &length) {
    FileDescriptor held(::memfd_create("held stream", MFD_CLOEXEC));
    if (!held.valid()) return held;
    constexpr size_t kRun = size_t{1} << 20;
    std::vector<unsigned char> run(kRun);
    uint64_t total = 0;
    bool failed = false, full = false;
    // A run shorter than kRun means the stream ended, so no further read is made.
    for (size_t got = kRun; got == kRun && !failed && !full;) {
        got = read_up_to(fd, run.data(), kRun, failed);
        // total is at most limit whenever a pass begins, so the subtraction cannot wrap.
        full = got > limit - total;
        if (!full && !write_full(held.get(), run.data(), got)) failed = true;
        total += got;
    }
    // The run held plaintext.
    wipe(run.data(), run.size());
    if (full) errno = EFBIG;
    if (failed || full || ::lseek(held.get(), 0, SEEK_SET) != 0) {
        // Closing may overwrite errno, which must still tell the caller why holding failed.
        const int error = errno;
        held.close();
        errno = error;
        return held;
    }
    length = total;
    return held;
}

}  // namespace kuvo
