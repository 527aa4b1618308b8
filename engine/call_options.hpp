// The options of an _ex call as the engine uses them: the fields of the
// caller's wallet_options that its size covers, and the defaults for the
// rest, so that a program built against an older, shorter record runs
// against this engine unchanged.
#pragma once

#include <kuvo/wallet.h>

#include "progress.hpp"

namespace kuvo {

struct CallOptions {
    unsigned flags = 0;
    const wallet_key_derivation *key_derivation = nullptr;
    ProgressTarget progress;
    const char *path = nullptr;
    wallet_item *item_out = nullptr;
};

// Reads `given` (NULL: every default) into `out`. False for a size that
// ends before `flags` does or runs past the record this engine knows, and
// for flags outside `accepted`.
bool read_options(const wallet_options *given, unsigned accepted, CallOptions &out);

}  // namespace kuvo
