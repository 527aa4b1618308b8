// TEMPORARY until the engine's items walk is merged: same shape.
#pragma once
#include <kuvo/wallet.h>
extern "C" {
typedef int (*wallet_item_visitor)(void *user_data, const wallet_item *item);
int wallet_walk_items_ex(const char *password, size_t password_length, const char *wallet_name,
                         const char *application_name, wallet_item_visitor visit, void *user_data,
                         const wallet_options *options);
}
