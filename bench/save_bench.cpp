// One save of a wallet of a given size, as a whole process: opens the
// wallet, adds or removes a small entry and closes it, which rewrites the
// whole file. Run it under a temporary home.
//   save_bench make MIB   creates the wallet with one entry of MIB MiB
//   save_bench save       one open, change and save
#include <kuvo/wallet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kApp[] = "kuvo_wallet-bench", kName[] = "save-bench", kPassword[] = "benchmark";

wallet_handle *open_wallet() {
    wallet_handle *handle = nullptr;
    if (wallet_open(&handle, kPassword, sizeof kPassword - 1, kName, kApp) != WALLET_OK)
        return nullptr;
    return handle;
}

int make(long mebibytes) {
    wallet_remove(kName, kApp);
    if (wallet_create(kPassword, sizeof kPassword - 1, kName, kApp) != WALLET_OK) return 1;
    wallet_handle *handle = open_wallet();
    if (handle == nullptr) return 1;
    std::string value(static_cast<size_t>(mebibytes) << 20, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 2654435761u >> 11);
    wallet_add_entry(handle, "payload", 7, value.data(), static_cast<uint32_t>(value.size()));
    return wallet_close(&handle) == WALLET_OK ? 0 : 1;
}

int save() {
    wallet_handle *handle = open_wallet();
    if (handle == nullptr) return 1;
    if (wallet_has_entry(handle, "toggle", 6)) {
        wallet_remove_entry(handle, "toggle", 6);
    } else {
        wallet_add_entry(handle, "toggle", 6, "x", 1);
    }
    return wallet_close(&handle) == WALLET_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "make") == 0) return make(std::atol(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "save") == 0) return save();
    std::fputs("usage: save_bench make MIB | save_bench save\n", stderr);
    return 2;
}
