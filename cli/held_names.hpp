// What a wallet holds of the names a command is about to change, learnt
// from walks of its file (as --list walks it), never by loading it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "change_set.hpp"
#include "folder_tree.hpp"

// A key as it is stored: a name and its NUL.
using StoredName = std::string;

inline StoredName stored_name(const std::string &path) { return path + std::string(1, '\0'); }

// The entry keys `wanted` picks, each with how many entries hold it (a
// wallet from another writer may hold a key twice). 0, or 1 after saying
// why the wallet could not be read.
int held_entries(const ChangeSet &changes, const std::function<bool(const StoredName &)> &wanted,
                 std::map<StoredName, size_t> &out);

// The folder and link items `wanted` picks (file items go with their
// entries), by kind and name. 0, or 1 after saying why not.
int held_items(const ChangeSet &changes,
               const std::function<bool(int kind, const StoredName &)> &wanted,
               std::set<std::pair<int, StoredName>> &out);

// Which of the files and items of a tree the wallet holds already.
class HeldNames {
public:
    // 0, or 1 after saying why the wallet could not be read.
    int learn(const ChangeSet &changes, const TreeListing &tree);
    bool holds_entry(const std::string &path) const { return entries_.contains(stored_name(path)); }
    bool holds_item(int kind, const std::string &path) const {
        return items_.contains({kind, stored_name(path)});
    }

private:
    std::map<StoredName, size_t> entries_;
    std::set<std::pair<int, StoredName>> items_;
};
