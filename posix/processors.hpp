// How many processors this process may run on, for sizing its threads.
#pragma once

namespace kuvo {

// The processors the calling thread may run on (its affinity, which a
// container or taskset narrows), at least 1: where the count cannot be had,
// one, so that nothing starts threads it cannot tell will help.
unsigned usable_processors();

}  // namespace kuvo
