#include "mirror.hpp"

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console.hpp"

namespace {

using Name = std::string;  // as a key is stored: a path and its NUL

Name stored_name(const std::string &path) { return path + std::string(1, '\0'); }

// Whether `name` lies below one of the folders that could not be read.
bool below_unread(const Name &name, const std::vector<std::string> &unread) {
    for (const std::string &folder : unread)
        if (name.size() > folder.size() + 1 && name.compare(0, folder.size(), folder) == 0 &&
            name[folder.size()] == '/')
            return true;
    return false;
}

// The keys of the entries with no file behind them, each once.
std::vector<Name> entries_gone(wallet_handle *handle, const std::vector<std::string> &files,
                               const TreeListing &tree) {
    std::set<Name> listed;
    for (const std::string &file : files) listed.insert(stored_name(file));
    std::set<Name> gone;
    wallet_iterator it{};
    while (wallet_next_entry(handle, &it) == 1) {
        Name key(it.key, it.key_size);
        if (listed.count(key) == 0 && !below_unread(key, tree.unread)) gone.insert(std::move(key));
    }
    return {gone.begin(), gone.end()};
}

// The folder and link items the walk did not find.
std::vector<std::pair<int, Name>> items_gone(wallet_handle *handle, const TreeListing &tree) {
    std::set<std::pair<int, Name>> found;
    for (const FoundItem &item : tree.items) found.emplace(item.kind, stored_name(item.path));
    std::vector<std::pair<int, Name>> gone;
    wallet_item item;
    for (uint64_t i = 0; wallet_item_at(handle, i, &item) == 1; ++i) {
        if (item.kind == WALLET_ITEM_FILE) continue;  // they go with their entries
        std::pair<int, Name> held{item.kind, Name(item.name, item.name_size)};
        if (found.count(held) == 0 && !below_unread(held.second, tree.unread))
            gone.push_back(std::move(held));
    }
    return gone;
}

}  // namespace

int drop_what_is_gone(wallet_handle *handle, const std::vector<std::string> &files,
                      const TreeListing &tree) {
    for (const Name &key : entries_gone(handle, files, tree)) {
        const uint32_t size = static_cast<uint32_t>(key.size());
        // Every entry of the key: a wallet may hold one twice.
        while (wallet_has_entry(handle, key.data(), size) == 1) {
            if (wallet_remove_entry(handle, key.data(), size) != WALLET_OK) {
                print_quoted("failed to remove \"%s\" from the wallet\n", key.c_str());
                return 1;
            }
        }
    }
    for (const auto &[kind, name] : items_gone(handle, tree))
        wallet_remove_item(handle, kind, name.data(), static_cast<uint32_t>(name.size()));
    return 0;
}
