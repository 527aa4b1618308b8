// The one exception barrier of the C interface: every extern "C" entry that
// can reach code which throws runs its body through it, so that no exception
// ever crosses into a C caller.
#pragma once

#include <kuvo/wallet.h>

#include <new>

#include "status.hpp"

namespace kuvo {

// A body that returns a Status: its code is returned and its errno set. An
// allocation failure is WALLET_OUT_OF_MEMORY, as is anything else thrown
// (the standard library throws little else, and only when it cannot get
// what it needs).
template <class Operation>
int guarded(Operation operation) noexcept {
    try {
        return Status(operation()).report();
    } catch (...) {
        return WALLET_OUT_OF_MEMORY;
    }
}

// A body whose result is no status: `on_failure` when anything is thrown.
template <class Result, class Operation>
Result guarded_or(Result on_failure, Operation operation) noexcept {
    try {
        return operation();
    } catch (...) {
        return on_failure;
    }
}

}  // namespace kuvo
