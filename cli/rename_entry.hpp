// --rename OLD NEW: an entry takes a new name and keeps its value and its
// place among the entries.
#pragma once

#include "change_set.hpp"

// OLD is found as --delete finds it: in a wallet of trees a path names
// exactly that entry, else its base name does. NEW must be a name the
// program would store: a plain name, or a path as --recursive --add-all
// stores them (wallet_is_path_key). A NEW held already is refused unless
// `replace`, and then its entries go. Puts the rename into `changes`, to
// be said about once it is applied; returns 0, or 1 after printing why
// not (nothing put).
int rename_entry(ChangeSet &changes, const char *old_name, const char *new_name, bool replace);
