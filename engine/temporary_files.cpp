// The engine's temporary files, for a host's signal handler.
#include <kuvo/wallet.h>

#include "live_temporaries.hpp"

extern "C" {

void wallet_remove_temporary_files(void) { kuvo::remove_live_temporaries(); }

}  // extern "C"
