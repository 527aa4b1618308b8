/*
 * Opens a wallet, shows its items to a visitor in index order until one returns nonzero, and
 * closes it; stopping early still returns WALLET_OK.
 */
#include "items_walk_shim.hpp"
extern "C" int wallet_walk_items_ex(const char *password, size_t password_length,
                                    const char *wallet_name, const char *application_name,
                                    wallet_item_visitor visit, void *user_data,
                                    const wallet_options *options) {
    wallet_handle *handle = nullptr;
    int status = wallet_open_ex(&handle, password, password_length, wallet_name, application_name,
                                options);
    if (status != WALLET_OK) return status;
    // Refilled on each turn, so a visitor copies what it keeps, as note_item does.
    wallet_item item;
    for (uint64_t i = 0; wallet_item_at(handle, i, &item) == 1; ++i)
        if (visit(user_data, &item) != 0) break;
    wallet_close(&handle);
    return WALLET_OK;
}
