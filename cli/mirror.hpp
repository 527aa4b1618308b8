// --mirror: after --add-all, the wallet holds exactly what lies below the
// folder, and nothing from anywhere else.
#pragma once

#include <kuvo/wallet.h>

#include <string>
#include <vector>

#include "folder_tree.hpp"

// Removes every entry whose key is none of the `files` the walk listed
// (paths below the folder) and every folder or link item it did not find, except what lies below a
// folder that could not be read (it is not known to be gone). Nothing
// that is removed was there costs nothing: an unchanged folder leaves the
// wallet unmodified. Returns 0, or 1 after saying why an entry could not
// be removed.
int drop_what_is_gone(wallet_handle *handle, const std::vector<std::string> &files,
                      const TreeListing &tree);
