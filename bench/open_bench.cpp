// Times opening and closing an empty wallet (key derivation plus header
// decryption): prints the median of the given number of opens, in
// microseconds. Run it under a temporary home; it creates one wallet there.
#include <kuvo/wallet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
    const char app[] = "kuvo_wallet-bench", name[] = "empty", password[] = "benchmark";
    wallet_remove(name, app);
    if (wallet_create(password, sizeof password - 1, name, app) != WALLET_OK) {
        std::fputs("cannot create the wallet\n", stderr);
        return 1;
    }
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        wallet_handle *handle = nullptr;
        auto start = std::chrono::steady_clock::now();
        int status = wallet_open(&handle, password, sizeof password - 1, name, app);
        wallet_close(&handle);
        auto stop = std::chrono::steady_clock::now();
        if (status != WALLET_OK) return 1;
        micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
    wallet_remove(name, app);
    std::nth_element(micros.begin(), micros.begin() + rounds / 2, micros.end());
    std::printf("%.1f\n", micros[rounds / 2]);
    return 0;
}
