// The options of an engine call in one expression:
//   wallet_open_ex(&handle, ..., With().flags(WALLET_TRUST_LEGACY));
// The temporary lives until the end of the call it is written in.
#pragma once

#include <kuvo/wallet.h>

namespace kuvo::test {

class With {
public:
    With &flags(unsigned flags) {
        options_.flags = flags;
        return *this;
    }
    With &key_derivation(const wallet_key_derivation *derivation) {
        options_.key_derivation = derivation;
        return *this;
    }
    With &progress(wallet_progress_fn progress, void *data) {
        options_.progress = progress;
        options_.progress_data = data;
        return *this;
    }
    With &derivation_progress(wallet_derivation_fn progress, void *data) {
        options_.derivation_progress = progress;
        options_.derivation_data = data;
        return *this;
    }
    With &path(const char *path) {
        options_.path = path;
        return *this;
    }
    operator const wallet_options *() const { return &options_; }

private:
    wallet_options options_ = WALLET_OPTIONS_INIT;
};

}  // namespace kuvo::test
