// The engine's tuning of its large I/O.
#pragma once

#include <cstddef>

namespace kuvo {

// Large files are read into memory in runs of this size, several at once:
// long requests, whose page faults in the fresh memory they fill overlap.
constexpr size_t kIoRun = size_t{8} << 20;

// A save writes its body in runs of this size, each encrypted right before
// it is handed to the kernel. Shorter runs fill the new file's page cache a
// little at a time, from memory the kernel has at hand; 8 MiB runs made it
// take fresh 2 MiB blocks, which are slow to touch once the host has taken
// them back (free page reporting). A 1 KiB --add into a 256 MiB wallet,
// medians of 7 to 9 runs alternated with the others, the entry region
// without huge pages: 3.5 s idle before each run, 1 MiB 0.58 s, 2 MiB
// 0.56 s, 4 MiB 0.81 s (8 MiB with huge pages, as before, 1.38 s); back to
// back, 1 and 2 MiB 0.51 s (8 MiB with huge pages 0.60 s). At 1 GiB, idle:
// 1 MiB 2.56 s, 2 MiB 2.64 s (8 MiB with huge pages 3.84 s). Four, sixteen
// or sixty-four runs in flight made no difference beyond the noise.
constexpr size_t kWriteRun = size_t{1} << 20;

}  // namespace kuvo
