// The entry store over arbitrary records and header fields: the first 16
// bytes are the announced data size and count, the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "entries.hpp"
#include "handle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 16) return 0;
    uint64_t announced, count;
    std::memcpy(&announced, data, 8);
    std::memcpy(&count, data + 8, 8);
    size_t body = size - 16;
    auto *handle = new wallet_handle;
    if (body != 0) {
        if (!handle->entries.allocate(body)) {
            delete handle;
            return 0;
        }
        std::memcpy(handle->entries.writable(0, body), data + 16, body);
    }
    // Opening guarantees that the body holds at least the announced size.
    handle->data_size = announced % (body + 1);
    handle->entry_count = count;
    kuvo::rebuild_key_index(*handle);

    wallet_iterator it{};
    size_t seen = 0;
    while (wallet_next_entry(handle, &it) && seen++ < 100000) {
        wallet_entry e;
        wallet_find_entry(handle, it.key, it.key_size, &e);
        wallet_find_by_value(handle, it.value, it.value_size, &e);
    }
    wallet_entry e;
    wallet_entry_at(handle, count % 8, &e);
    size_t probe = body < 4 ? body : 4;
    wallet_find_entry(handle, data + 16, static_cast<uint32_t>(probe), &e);
    wallet_remove_entry(handle, data + 16, static_cast<uint32_t>(probe));
    wallet_add_entry(handle, "k", 1, data, static_cast<uint32_t>(size));
    wallet_remove_entry(handle, "k", 1);
    wallet_next_entry(handle, &it);
    delete handle;  // its members wipe and free the records
    return 0;
}
