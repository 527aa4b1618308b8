// Turns an allocation failure deep inside the standard library into the
// engine's status, at the boundary of the C interface.
#pragma once

#include <kuvo/wallet.h>

#include <new>

namespace kuvo {

template <class Operation>
int guarded(Operation operation) {
    try {
        return operation();
    } catch (const std::bad_alloc &) {
        return WALLET_OUT_OF_MEMORY;
    }
}

}  // namespace kuvo
