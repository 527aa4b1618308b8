// What --recursive keeps of a folder tree beside its files' bytes, as the
// wallet's items (wallet_item): permission bits and modification times of
// files and folders, and symbolic links with their targets as written.
#pragma once

#include <kuvo/wallet.h>
#include <sys/stat.h>

#include <string>

#include "entry_key.hpp"

// A folder or a symbolic link that the walk of a tree found, at its path
// below the folder given.
struct FoundItem {
    int kind;  // WALLET_ITEM_FOLDER or WALLET_ITEM_LINK
    std::string path;
    struct stat info;
    std::string target;  // a link's, as it holds it
};

// Puts the file item of `key`, from the file's `info`, into the batch.
// WALLET_OK or the engine's status.
int keep_file_item(wallet_batch *batch, const Key &key, const struct stat &info);

// Puts the item of a folder or link into the batch, in place of one held
// already. WALLET_OK or the engine's status.
int keep_found_item(wallet_batch *batch, const FoundItem &found);

// The modification time an item holds, as utimensat(2) takes it (the
// access time left as it is).
void item_times(const wallet_item &item, struct timespec times[2]);

// Gives the file open at `fd` the item's modification time (its bits it
// got when it was made). False (errno set) if it cannot be set.
bool set_file_attributes(int fd, const wallet_item &item);

// The process's umask, read without changing it for longer than the read.
mode_t current_umask();
