/*
 * Counts the processors set in the scheduler's affinity mask.
 */
#include "processors.hpp"

#include <sched.h>

namespace kuvo {

unsigned usable_processors() {
    cpu_set_t allowed;
    // Pid 0 means the calling thread; a kernel mask larger than cpu_set_t fails with EINVAL.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    const int count = CPU_COUNT(&allowed);
    return count > 1 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace kuvo
