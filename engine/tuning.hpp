// The engine's tuning of its large I/O.
#pragma once

#include <cstddef>

namespace kuvo {

// Large files move between disk and memory in runs of this size: small
// enough to stay in the processor's cache between the cipher and the copy,
// large enough that each writeback request is a long one (8 MiB saves a
// 1 GiB wallet about 6% faster here than 1 MiB).
constexpr size_t kIoRun = size_t{8} << 20;

}  // namespace kuvo
