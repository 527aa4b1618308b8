/*
 * Turns stat results into wallet items for a batch, and an item's time back into the form futimens
 * and utimensat take. An item only points at its name and target bytes.
 */
#include "tree_items.hpp"

#include <cstdint>

namespace {

wallet_item item_from(int kind, const char *name, uint32_t name_size, const struct stat &info) {
    wallet_item item{};
    item.kind = kind;
    item.name = name;
    item.name_size = name_size;
    // A link keeps no bits; for a file, 0100644 & 0777 gives 0644, without type or setuid bits.
    item.mode = kind == WALLET_ITEM_LINK ? 0 : static_cast<uint32_t>(info.st_mode & 0777);
    item.mtime_seconds = static_cast<int64_t>(info.st_mtim.tv_sec);
    item.mtime_nanoseconds = static_cast<uint32_t>(info.st_mtim.tv_nsec);
    return item;
}

}  // namespace

int keep_file_item(wallet_batch *batch, const Key &key, const struct stat &info) {
    const wallet_item item = item_from(WALLET_ITEM_FILE, key.name, key.size, info);
    return wallet_batch_set_item(batch, &item);
}

int keep_found_item(wallet_batch *batch, const FoundItem &found) {
    // The size counts the ending NUL: "a/b" gives 4. The target's size below does not.
    const uint32_t name_size = static_cast<uint32_t>(found.path.size() + 1);
    wallet_item item = item_from(found.kind, found.path.c_str(), name_size, found.info);
    if (found.kind == WALLET_ITEM_LINK) {
        item.target = found.target.data();
        item.target_size = static_cast<uint32_t>(found.target.size());
    }
    return wallet_batch_set_item(batch, &item);
}

void item_times(const wallet_item &item, struct timespec times[2]) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(item.mtime_seconds);
    times[1].tv_nsec = static_cast<long>(item.mtime_nanoseconds);
}

bool set_file_attributes(int fd, const wallet_item &item) {
    struct timespec times[2];
    item_times(item, times);
    return ::futimens(fd, times) == 0;
}

mode_t current_umask() {
    // umask(2) tells the mask only by setting one; 077 keeps private what another thread makes in
    // between.
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}
