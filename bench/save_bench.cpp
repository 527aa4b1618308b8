// One save of a wallet of a given size, as a whole process: opens the
// wallet, adds or removes a small entry and closes it, which rewrites the
// whole file. Run it under a temporary home.
//   save_bench make MIB   creates the wallet with one entry of MIB MiB
//   save_bench save       one open, change and save
//   save_bench fill APPLICATION WALLET PASSWORD COUNT SIZE
//                         creates WALLET of APPLICATION holding COUNT entries
//                         of SIZE bytes, keyed as the program keys files
//   save_bench batch-make FILE COUNT MIB
//                         creates the wallet FILE through a batch: COUNT
//                         entries of MIB MiB each, in constant memory
//   save_bench batch FILE add|delete|rename|unrename
//                         one batch on the wallet FILE: adds the 1 KiB entry
//                         "small", deletes it, renames the first entry, or
//                         gives it its name back
#include <kuvo/wallet.h>

#include <fcntl.h>
#include <unistd.h>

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

// Entries keyed "entry0000000" and on, each key with its NUL.
int fill(const char *application, const char *name, const char *password, long count, long size) {
    size_t password_length = std::strlen(password);
    wallet_remove(name, application);
    if (wallet_create(password, password_length, name, application) != WALLET_OK) return 1;
    wallet_handle *handle = nullptr;
    if (wallet_open(&handle, password, password_length, name, application) != WALLET_OK) return 1;
    std::string value(static_cast<size_t>(size), '\0');
    for (long i = 0; i < count; ++i) {
        char key[32];
        int key_length = std::snprintf(key, sizeof key, "entry%07ld", i);
        for (size_t j = 0; j < value.size(); ++j) value[j] = static_cast<char>((i + j) * 131);
        if (wallet_add_entry(handle, key, static_cast<uint32_t>(key_length + 1), value.data(),
                             static_cast<uint32_t>(value.size())) != WALLET_OK)
            return 1;
    }
    return wallet_close(&handle) == WALLET_OK ? 0 : 1;
}

// A value file of `mebibytes` MiB beside the wallet, read by every add.
int make_by_batch(const char *file, long count, long mebibytes) {
    const std::string value_path = std::string(file) + ".value";
    {
        std::string value(static_cast<size_t>(mebibytes) << 20, '\0');
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<char>(i * 2654435761u >> 11);
        std::FILE *out = std::fopen(value_path.c_str(), "wb");
        if (out == nullptr || std::fwrite(value.data(), 1, value.size(), out) != value.size() ||
            std::fclose(out) != 0)
            return 1;
    }
    const int fd = ::open(value_path.c_str(), O_RDONLY);
    ::unlink(value_path.c_str());
    ::unlink(file);
    wallet_options options = WALLET_OPTIONS_INIT;
    options.flags = WALLET_CREATE;
    options.path = file;
    wallet_batch *batch = nullptr;
    if (fd < 0 || wallet_batch_open(&batch, kPassword, sizeof kPassword - 1, nullptr, nullptr,
                                    &options) != WALLET_OK)
        return 1;
    for (long i = 0; i < count; ++i) {
        char key[32];
        const int key_length = std::snprintf(key, sizeof key, "entry%07ld", i);
        wallet_batch_add_from_fd(batch, key, static_cast<uint32_t>(key_length + 1), fd, 0);
    }
    const int status = wallet_batch_apply(batch);
    wallet_batch_free(batch);
    ::close(fd);
    return status == WALLET_OK ? 0 : 1;
}

int change_by_batch(const char *file, const std::string &change) {
    wallet_options options = WALLET_OPTIONS_INIT;
    options.path = file;
    wallet_batch *batch = nullptr;
    if (wallet_batch_open(&batch, kPassword, sizeof kPassword - 1, nullptr, nullptr, &options) !=
        WALLET_OK)
        return 1;
    static const std::string small(1024, 's');
    if (change == "add") {
        wallet_batch_add(batch, "small", 6, small.data(), static_cast<uint32_t>(small.size()), 0);
    } else if (change == "delete") {
        wallet_batch_remove(batch, "small", 6, 0);
    } else if (change == "rename") {
        wallet_batch_rename(batch, "entry0000000", 13, "renamed", 8, 0);
    } else {
        wallet_batch_rename(batch, "renamed", 8, "entry0000000", 13, 0);
    }
    const int status = wallet_batch_apply(batch);
    wallet_batch_free(batch);
    return status == WALLET_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "make") == 0) return make(std::atol(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "save") == 0) return save();
    if (argc == 7 && std::strcmp(argv[1], "fill") == 0)
        return fill(argv[2], argv[3], argv[4], std::atol(argv[5]), std::atol(argv[6]));
    if (argc == 5 && std::strcmp(argv[1], "batch-make") == 0)
        return make_by_batch(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "batch") == 0) return change_by_batch(argv[2], argv[3]);
    std::fputs(
        "usage: save_bench make MIB | save_bench save |\n"
        "       save_bench fill APPLICATION WALLET PASSWORD COUNT SIZE |\n"
        "       save_bench batch-make FILE COUNT MIB | save_bench batch FILE add|delete|rename|unrename\n",
        stderr);
    return 2;
}
