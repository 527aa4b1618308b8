// A stream held whole before it is used, in memory alone.
#pragma once

#include <cstdint>

#include "posix_file.hpp"

namespace kuvo {

// Reads `fd` from its offset to its end into a file that lives in memory
// (memfd_create: never written to a disk, though swapped like any of the
// process's memory), at most `limit` bytes: for a stream whose length must
// be known before its first byte is used, as a file that reports no size.
// Gives that file, at offset 0, and its length in `length`; an invalid
// descriptor (errno set: the failed read's, or EFBIG past `limit`) if the
// stream could not be read or held.
FileDescriptor hold_in_memory(int fd, uint64_t limit, uint64_t &length);

}  // namespace kuvo
