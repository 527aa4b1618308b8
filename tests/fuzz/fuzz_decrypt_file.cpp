// decrypt_file on arbitrary containers: the input is the decrypted header
// and blocks, sealed under the fuzz password.
#include <kuvo/wallet.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"

using namespace kuvo::fuzz;

// `calls` must point to an int that outlives the decryption, as the target's local does.
static int count_progress(int, void *calls) {
    ++*static_cast<int *>(calls);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string source = scratch_directory() + "/container",
                      out = scratch_directory() + "/out";
    // The temporary stream closes at the semicolon, so the whole container is on disk before
    // decrypt_file opens it by name.
    std::ofstream(source, std::ios::binary | std::ios::trunc) << seal(data, size);
    unlink(out.c_str());
    int calls = 0;
    const wallet_options trusting = flags_alone(WALLET_TRUST_LEGACY);
    // Only a missing trailer earns the second, trusting attempt: 32 input bytes are sealed with a
    // trailer, 30 are padded to 32 and left bare.
    if (decrypt_file(kPassword, kPasswordLength, source.c_str(), out.c_str(), count_progress,
                     &calls) == WALLET_NO_TRAILER)
        wallet_decrypt_file_ex(kPassword, kPasswordLength, source.c_str(), out.c_str(), &trusting);
    unlink(out.c_str());
    return 0;
}
