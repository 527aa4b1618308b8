// Opening arbitrary wallet files: the input is the decrypted header and
// body, sealed under the fuzz password; run under a temporary home. An
// extraction without opening must agree with the opened wallet on which
// keys are there, and a walk of the records where they lie on whether the
// wallet is whole and on every key and value size, in order.
#include <kuvo/wallet.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"

using namespace kuvo::fuzz;

namespace {

void agrees_with_opening(const wallet_handle *handle, const char *key, uint32_t key_size,
                         unsigned flags) {
    int found = -1;
    const wallet_options options = flags_alone(flags);
    if (wallet_extract_entry_ex(kPassword, kPasswordLength, "fuzz", "kuvo-fuzz", key, key_size, -1,
                                &found, &options) != WALLET_OK ||
        found != wallet_has_entry(handle, key, key_size))
        __builtin_trap();
}

using Listing = std::vector<std::pair<std::string, uint32_t>>;

int collect(void *listing, const void *key, uint32_t key_size, uint32_t value_size) {
    static_cast<Listing *>(listing)->emplace_back(std::string(static_cast<const char *>(key),
                                                              key_size),
                                                  value_size);
    return 0;
}

Listing walked(int expected_status, unsigned flags) {
    Listing listing;
    const wallet_options options = flags_alone(flags);
    if (wallet_walk_entries_ex(kPassword, kPasswordLength, "fuzz", "kuvo-fuzz", collect, &listing,
                               &options) != expected_status ||
        (expected_status != WALLET_OK && !listing.empty()))
        __builtin_trap();
    return listing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = [] {
        char directory[4096];
        wallet_directory_path(directory, sizeof directory, "kuvo-fuzz");
        wallet_create(kPassword, kPasswordLength, "first", "kuvo-fuzz");  // makes the directory
        return std::string(directory) + "fuzz.kvw";
    }();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << seal(data, size);
    wallet_handle *handle = nullptr;
    // A file without a trailer is refused, and then read as a caller who
    // trusts it would.
    unsigned flags = 0;
    int status = wallet_open(&handle, kPassword, kPasswordLength, "fuzz", "kuvo-fuzz");
    if (status == WALLET_NO_TRAILER) {
        flags = WALLET_TRUST_LEGACY;
        const wallet_options options = flags_alone(flags);
        status = wallet_open_ex(&handle, kPassword, kPasswordLength, "fuzz", "kuvo-fuzz", &options);
    }
    const Listing listing = walked(status, flags);
    if (status != WALLET_OK) return 0;
    wallet_iterator it{};
    size_t at = 0;
    while (wallet_next_entry(handle, &it)) {
        wallet_entry e;
        wallet_find_entry(handle, it.key, it.key_size, &e);
        if (at >= listing.size() || listing[at].first != std::string(it.key, it.key_size) ||
            listing[at].second != it.value_size)
            __builtin_trap();
        ++at;
    }
    if (at != listing.size()) __builtin_trap();
    wallet_entry e;
    if (wallet_entry_at(handle, 0, &e) == 1) agrees_with_opening(handle, e.key, e.key_size, flags);
    agrees_with_opening(handle, "\xff absent", 8, flags);
    wallet_entry_at(handle, 1, &e);
    wallet_close(&handle);  // unmodified: nothing is written
    return 0;
}
