/*
 * Finds which of a set of wanted names a wallet already holds. Each walk passes its C callback a
 * pointer to a small struct, through which the callback reaches the caller's predicate and result
 * container. HeldNames::learn builds such predicates from a folder listing, and its lookups answer
 * from what the walks gathered.
 */
#include "held_names.hpp"

#include <kuvo/wallet.h>

namespace {

struct EntryWalk {
    const std::function<bool(const StoredName &)> &wanted;
    std::map<StoredName, size_t> &out;
};

int note_entry(void *data, const void *key, uint32_t key_size, uint32_t) {
    auto *walk = static_cast<EntryWalk *>(data);
    // Built by length, so the closing NUL stays in: "a.txt" gives 6 bytes, equal to what
    // stored_name makes.
    StoredName name(static_cast<const char *>(key), key_size);
    // A key met twice ends with count 2, which drop_what_is_gone uses to remove both entries.
    if (walk->wanted(name)) ++walk->out[std::move(name)];
    return 0;
}

struct ItemWalk {
    const std::function<bool(int, const StoredName &)> &wanted;
    std::set<std::pair<int, StoredName>> &out;
};

int note_item(void *data, const wallet_item *item) {
    auto *walk = static_cast<ItemWalk *>(data);
    if (item->kind == WALLET_ITEM_FILE) return 0;
    StoredName name(item->name, item->name_size);
    if (walk->wanted(item->kind, name)) walk->out.emplace(item->kind, std::move(name));
    return 0;
}

}  // namespace

int held_entries(const ChangeSet &changes, const std::function<bool(const StoredName &)> &wanted,
                 std::map<StoredName, size_t> &out) {
    EntryWalk walk{wanted, out};
    return changes.walk_entries(note_entry, &walk);
}

int held_items(const ChangeSet &changes,
               const std::function<bool(int kind, const StoredName &)> &wanted,
               std::set<std::pair<int, StoredName>> &out) {
    ItemWalk walk{wanted, out};
    return changes.walk_items(note_item, &walk);
}

int HeldNames::learn(const ChangeSet &changes, const TreeListing &tree) {
    std::set<StoredName> files, items;
    for (const std::string &file : tree.files) files.insert(stored_name(file));
    for (const FoundItem &item : tree.items) items.insert(stored_name(item.path));
    if (held_entries(
            changes, [&](const StoredName &name) { return files.contains(name); }, entries_) != 0)
        return 1;
    if (tree.items.empty()) return 0;
    // The predicate ignores the kind, but the set keeps it, so holds_item can still tell a folder
    // from a link of the same name.
    return held_items(
        changes, [&](int, const StoredName &name) { return items.contains(name); }, items_);
}
