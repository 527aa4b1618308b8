// Opening costs, measured inside one process:
//   open_bench open N      median of N opens and closes of an empty wallet
//                          (key derivation plus header decryption), in us
//   open_bench kdf N       median of N derivations by libgcrypt itself, as
//                          the engine derives (SHA-256, then PBKDF2), in us:
//                          the floor an open cannot go below
//   open_bench both N      N opens and N derivations in turn, in this one
//                          process: the medians of each, in us, then the
//                          median, least and largest of the N ratios
//   open_bench kdf-once    one derivation, for the whole-process floor
// Run it under a temporary home; "open" creates one wallet there.
#include <gcrypt.h>
#include <kuvo/wallet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kApp[] = "kuvo_wallet-bench", kName[] = "empty", kPassword[] = "benchmark";

void derive_with_libgcrypt() {
    unsigned char digest[32], key[32], salt[16] = {1, 2, 3};
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest, kPassword, sizeof kPassword - 1);
    gcry_kdf_derive(digest, sizeof digest, GCRY_KDF_PBKDF2, GCRY_MD_SHA256, salt, sizeof salt,
                    10000, sizeof key, key);
}

template <class Operation>
double micros_of(Operation operation) {
    auto start = std::chrono::steady_clock::now();
    if (!operation()) std::exit(1);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

template <class Operation>
double median_micros(int rounds, Operation operation) {
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) micros.push_back(micros_of(operation));
    return median(micros);
}

bool open_and_close() {
    wallet_handle *handle = nullptr;
    int status = wallet_open(&handle, kPassword, sizeof kPassword - 1, kName, kApp);
    wallet_close(&handle);
    return status == WALLET_OK;
}

bool derive() {
    derive_with_libgcrypt();
    return true;
}

// Opens and derivations alternated, so that both meet the same machine.
void print_both(int rounds) {
    std::vector<double> opens, derivations, ratios;
    for (int i = 0; i < rounds; ++i) {
        double open = micros_of(open_and_close), kdf = micros_of(derive);
        opens.push_back(open);
        derivations.push_back(kdf);
        ratios.push_back(open / kdf);
    }
    auto [least, largest] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%.1f %.1f %.3f %.3f %.3f\n", median(opens), median(derivations), median(ratios),
                *least, *largest);
}

}  // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "open";
    int rounds = argc > 2 ? std::atoi(argv[2]) : 100;
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    if (std::strcmp(mode, "kdf-once") == 0) {
        derive_with_libgcrypt();
        return 0;
    }
    if (std::strcmp(mode, "kdf") == 0) {
        std::printf("%.1f\n", median_micros(rounds, derive));
        return 0;
    }
    wallet_remove(kName, kApp);
    if (wallet_create(kPassword, sizeof kPassword - 1, kName, kApp) != WALLET_OK) {
        std::fputs("cannot create the wallet\n", stderr);
        return 1;
    }
    if (std::strcmp(mode, "both") == 0) {
        print_both(rounds);
    } else {
        std::printf("%.1f\n", median_micros(rounds, open_and_close));
    }
    wallet_remove(kName, kApp);
    return 0;
}
