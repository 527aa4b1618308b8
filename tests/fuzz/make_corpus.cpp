// Writes the starting corpus for the fuzz targets, made by the engine itself:
// wallets and encrypted files as the engine writes them, decrypted back to
// the plaintext streams the targets take. Run under a temporary home.
#include <kuvo/wallet.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"

using namespace kuvo::fuzz;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int no_progress(int, void *) { return 0; }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const std::string corpus = argv[1];
    char directory[4096];
    wallet_directory_path(directory, sizeof directory, "kuvo-corpus");
    for (int entries = 0; entries < 4; ++entries) {
        std::string name = "wallet" + std::to_string(entries);
        wallet_remove(name.c_str(), "kuvo-corpus");
        wallet_create(kPassword, kPasswordLength, name.c_str(), "kuvo-corpus");
        wallet_handle *handle = nullptr;
        if (wallet_open(&handle, kPassword, kPasswordLength, name.c_str(), "kuvo-corpus") != 0)
            return 1;
        for (int i = 0; i < entries; ++i) {
            std::string key = "file" + std::to_string(i) + ".txt";
            std::string value(static_cast<size_t>(i * 37), static_cast<char>('a' + i));
            wallet_add_entry(handle, key.c_str(), static_cast<uint32_t>(key.size() + 1),
                             value.data(), static_cast<uint32_t>(value.size()));
        }
        wallet_close(&handle);
        std::string plain = unseal(slurp(std::string(directory) + name + ".kvw"));
        // The targets seal an input of whole blocks with a trailer, the same
        // one byte shorter with a hardened key, two bytes shorter without a
        // trailer: each wallet all three ways.
        put(corpus + "/open/" + name, plain);
        put(corpus + "/open/" + name + "-hardened", plain.substr(0, plain.size() - 1));
        put(corpus + "/open/" + name + "-bare", plain.substr(0, plain.size() - 2));
        // The entry store: data size and count, then the records.
        put(corpus + "/entries/" + name, plain.substr(16, 16) + plain.substr(32));
        wallet_remove(name.c_str(), "kuvo-corpus");
    }
    for (size_t length : {0, 1, 1024, 1500, 3000}) {
        std::string source = scratch_directory() + "/plain",
                    sealed = scratch_directory() + "/sealed";
        put(source, std::string(length, 'p'));
        std::remove(sealed.c_str());
        encrypt_file(kPassword, kPasswordLength, source.c_str(), sealed.c_str(), no_progress,
                     nullptr);
        std::string plain = unseal(slurp(sealed));
        put(corpus + "/decrypt_file/len" + std::to_string(length), plain);
        put(corpus + "/decrypt_file/len" + std::to_string(length) + "-hardened",
            plain.substr(0, plain.size() - 1));
        put(corpus + "/decrypt_file/len" + std::to_string(length) + "-bare",
            plain.substr(0, plain.size() - 2));
    }
    return 0;
}
