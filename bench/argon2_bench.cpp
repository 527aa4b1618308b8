// The cost of a hardened key (Argon2id, the parameters kuvo_wallet-cli
// writes: 3 passes over 256 MiB in 4 lanes), as an opening pays it:
//   argon2_bench N    N derivations with the lanes on threads and N on the
//                     calling thread alone, in turn: the median of each in
//                     ms, then the median, least and largest ratio of the
//                     pairs (threads / one thread)
// Target: the lanes on threads at most 0.6 of the time of one thread where
// four processors are free.
#include <kuvo/wallet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "key_derivation.hpp"

namespace {

double millis_of(bool lanes_on_threads) {
    kuvo::KeyDerivation derivation;
    derivation.algorithm = kuvo::KeyDerivation::kArgon2id;
    derivation.passes = WALLET_ARGON2ID_PASSES;
    derivation.memory_kib = WALLET_ARGON2ID_MEMORY_KIB;
    derivation.lanes = WALLET_ARGON2ID_LANES;
    const unsigned char salt[16] = {1, 2, 3};
    unsigned char key[32];
    auto start = std::chrono::steady_clock::now();
    if (!kuvo::derive_argon2id(derivation, salt, key, "benchmark", 9, lanes_on_threads).ok())
        std::exit(1);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 7;
    if (n < 1) return 2;
    std::vector<double> threaded, alone, ratios;
    for (int i = 0; i < n; ++i) {
        threaded.push_back(millis_of(true));
        alone.push_back(millis_of(false));
        ratios.push_back(threaded.back() / alone.back());
    }
    std::printf("lanes on threads %.0f ms, on one thread %.0f ms; ratio median %.2f (%.2f..%.2f)\n",
                median(threaded), median(alone), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
