// --mirror: after --add-all, the wallet holds exactly what lies below the
// folder, and nothing from anywhere else.
#pragma once

#include <string>
#include <vector>

#include "change_set.hpp"
#include "folder_tree.hpp"

// Puts into the batch the removal of every entry whose key is none of the
// `files` the walk listed (paths below the folder) and of every folder or
// link item it did not find, except what lies below a folder that could
// not be read (it is not known to be gone). What the wallet holds is read
// from its file first. Nothing removed that was there costs nothing: an
// unchanged folder leaves the wallet as it was. Returns 0, or 1 after
// saying why not.
int drop_what_is_gone(ChangeSet &changes, const std::vector<std::string> &files,
                      const TreeListing &tree);
