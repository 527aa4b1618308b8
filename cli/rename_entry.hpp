// --rename OLD NEW: an entry takes a new name and keeps its value and its
// place among the entries.
#pragma once

#include <kuvo/wallet.h>

// OLD is found as --delete finds it: the exact key, else its base name.
// NEW must be a name the program would store: a plain name, or a path as
// --recursive --add-all stores them (wallet_is_path_key). A NEW held already is
// refused unless `replace`, and then its entries go. Returns 0, or 1 after
// printing why not (nothing changed).
int rename_entry(wallet_handle *handle, const char *old_name, const char *new_name, bool replace);
