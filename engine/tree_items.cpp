// The public calls on a wallet's tree items (tree_attributes.hpp holds the
// items and their encoding).
#include <cstring>
#include <string>

#include "guarded.hpp"
#include "handle.hpp"
#include "tree_items.hpp"

namespace kuvo {

bool known_item_kind(int kind) {
    return kind == WALLET_ITEM_FILE || kind == WALLET_ITEM_FOLDER || kind == WALLET_ITEM_LINK;
}

// Checks nothing itself, so the calls below test the kind with known_item_kind first, directly or
// through item_usable. The WALLET_ITEM_* numbers have to equal the values of TreeItem::Kind.
TreeItem::Kind item_kind_of(int kind) { return static_cast<TreeItem::Kind>(kind); }

// Kind and name are left out because wallet_set_item has already found the held item by them.
bool same_item(const TreeItem &a, const TreeItem &b) {
    return a.mode == b.mode && a.seconds == b.seconds && a.nanoseconds == b.nanoseconds &&
           a.target == b.target;
}

// A null target is accepted with size 0. An empty name passes here and is refused later by valid()
// in item_from.
bool item_usable(const wallet_item *item) {
    return item != nullptr && known_item_kind(item->kind) && item->name != nullptr &&
           (item->target != nullptr || item->target_size == 0);
}

// `made` is filled in even when the result is false, so it must not be used then.
bool item_from(const wallet_item &given, TreeItem &made) {
    made.kind = item_kind_of(given.kind);
    made.name.assign(given.name, given.name_size);
    made.mode = given.mode;
    made.seconds = given.mtime_seconds;
    made.nanoseconds = given.mtime_nanoseconds;
    made.target.clear();
    if (given.target_size != 0) made.target.assign(given.target, given.target_size);
    return TreeAttributes::valid(made);
}

// Copies no text: the pointers last only until the held item is replaced, removed or wiped. Names
// may contain NUL bytes, so callers go by the sizes, and an empty target is given as null.
void fill_item(const TreeItem &item, wallet_item &out) {
    out.kind = static_cast<int>(item.kind);
    out.name = item.name.data();
    out.name_size = static_cast<uint32_t>(item.name.size());
    out.mode = item.mode;
    out.mtime_seconds = item.seconds;
    out.mtime_nanoseconds = item.nanoseconds;
    out.target = item.target.empty() ? nullptr : item.target.data();
    out.target_size = static_cast<uint32_t>(item.target.size());
}

}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_set_item(wallet_handle *handle, const wallet_item *item, int *changed_out) {
    if (handle == nullptr || !item_usable(item)) return WALLET_INVALID_ARGUMENT;
    // Cleared before the work starts, so an item refused by item_from also reports no change.
    if (changed_out != nullptr) *changed_out = 0;
    return guarded([&] {
        TreeItem made;
        if (!item_from(*item, made)) return Status::failed(WALLET_INVALID_ARGUMENT, EINVAL);
        const TreeItem *held = handle->attributes.find(made.kind, made.name);
        // Setting an equal item again, such as the same mode and time twice, succeeds without
        // marking the wallet modified.
        if (held != nullptr && same_item(*held, made)) return Status();
        handle->attributes.set(std::move(made));
        handle->modified = true;
        if (changed_out != nullptr) *changed_out = 1;
        return Status();
    });
}

int wallet_remove_item(wallet_handle *handle, int kind, const void *name, uint32_t name_size) {
    if (handle == nullptr || name == nullptr || !known_item_kind(kind))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        // Removing an item that is not there still succeeds, but leaves `modified` as it was.
        if (handle->attributes.remove(item_kind_of(kind),
                                      std::string(static_cast<const char *>(name), name_size)))
            handle->modified = true;
        return Status();
    });
}

int wallet_find_item(const wallet_handle *handle, int kind, const void *name, uint32_t name_size,
                     wallet_item *item_out) {
    if (handle == nullptr || name == nullptr || item_out == nullptr || !known_item_kind(kind))
        return 0;
    return guarded_or(0, [&] {
        const TreeItem *item = handle->attributes.find(
            item_kind_of(kind), std::string_view(static_cast<const char *>(name), name_size));
        // `item_out` is left untouched when nothing is found, so the caller has to look at the
        // result first.
        if (item == nullptr) return 0;
        fill_item(*item, *item_out);
        return 1;
    });
}

int wallet_item_at(const wallet_handle *handle, uint64_t index, wallet_item *item_out) {
    // The index is compared at its full 64 bits before it is narrowed to size_t, and this check is
    // also what keeps at() from returning null below. Asking for 0, 1, 2 in turn is cheap, since
    // at() continues from its last position.
    if (handle == nullptr || item_out == nullptr || index >= handle->attributes.size()) return 0;
    fill_item(*handle->attributes.at(static_cast<size_t>(index)), *item_out);
    return 1;
}

uint64_t wallet_item_count(const wallet_handle *handle) {
    return handle == nullptr ? 0 : handle->attributes.size();
}

}  // extern "C"
