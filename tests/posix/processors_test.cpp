// The one count of processors that sizes every pool of threads: the
// engine's digest workers and Argon2 lanes, the program's folder readers.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>

#include "child_process.hpp"
#include "processors.hpp"
#include "system_call_refusal.h"

namespace kuvo::test {
namespace {

// Narrows this process to the first processor it may run on (as taskset
// -c does); false if it cannot.
bool keep_to_one_processor() {
    cpu_set_t allowed, one;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &one);
        return ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    return false;
}

// Each case in a child of its own: the narrowing and the refusal last.
// Where the affinity cannot be asked (a sandbox's filter), one processor:
// never none, from which a pool's "one fewer than the processors" would
// wrap around.
TEST(UsableProcessors, FollowTheAffinityAndAreNeverNone) {
    cpu_set_t allowed;
    ASSERT_EQ(0, ::sched_getaffinity(0, sizeof allowed, &allowed));
    const int all = CPU_COUNT(&allowed);
    struct Case {
        const char *name;
        bool (*narrow)();
        int expected;
    } cases[] = {
        {"as the process may run", [] { return true; }, all},
        {"kept to one processor", keep_to_one_processor, 1},
        {"the affinity refused", [] { return refuse_system_call(SYS_sched_getaffinity) == 0; }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, run_in_child([&] {
                      if (!c.narrow()) return 255;
                      return static_cast<int>(usable_processors());
                  }));
    }
}

}  // namespace
}  // namespace kuvo::test
