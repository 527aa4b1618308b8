/*
 * Queues the removal of whatever a wallet holds that a folder listing lacks. Two walks first
 * collect the surplus entries and items, and only then is the batch touched, so a failed walk adds
 * no removal. Names below unread folders are left out of both collections.
 */
#include "mirror.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "console.hpp"
#include "held_names.hpp"

namespace {

// Whether `name` lies below one of the folders that could not be read.
bool below_unread(const StoredName &name, const std::vector<std::string> &unread) {
    // With "docs" unread, the key "docs/x" and its NUL make 7 bytes, more than 5, with a slash at
    // index 4, so it is kept. "docs2" fails on the slash, and "docs" itself on the length.
    for (const std::string &folder : unread)
        if (name.size() > folder.size() + 1 && name.compare(0, folder.size(), folder) == 0 &&
            name[folder.size()] == '/')
            return true;
    return false;
}

}  // namespace

int drop_what_is_gone(ChangeSet &changes, const std::vector<std::string> &files,
                      const TreeListing &tree) {
    std::set<StoredName> listed;
    for (const std::string &file : files) listed.insert(stored_name(file));
    std::map<StoredName, size_t> gone;
    if (held_entries(
            changes,
            [&](const StoredName &key) {
                return !listed.contains(key) && !below_unread(key, tree.unread);
            },
            gone) != 0)
        return 1;
    // Kind is part of the match: when a link has become a folder of the same name, the old link
    // item still counts as gone.
    std::set<std::pair<int, StoredName>> found, items_gone;
    for (const FoundItem &item : tree.items) found.emplace(item.kind, stored_name(item.path));
    if (held_items(
            changes,
            [&](int kind, const StoredName &name) {
                return !found.contains({kind, name}) && !below_unread(name, tree.unread);
            },
            items_gone) != 0)
        return 1;
    for (const auto &[key, held] : gone) {
        // Every entry of the key: a wallet may hold one twice.
        for (size_t i = 0; i < held; ++i) {
            // The size includes the closing NUL, as the key is stored with it.
            if (wallet_batch_remove(changes.batch(), key.data(), static_cast<uint32_t>(key.size()),
                                    0) != WALLET_OK) {
                print_quoted("failed to remove \"%s\" from the wallet\n", key.c_str());
                return 1;
            }
        }
    }
    for (const auto &[kind, name] : items_gone)
        wallet_batch_remove_item(changes.batch(), kind, name.data(),
                                 static_cast<uint32_t>(name.size()));
    return 0;
}
