// The files below the folder --add-all is given, listed ahead in the order
// they are added: each folder's files, then its folders the same way,
// depth first. Every folder is opened from the one above it by descriptor,
// so that no symbolic link leads the walk anywhere else.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "posix_file.hpp"
#include "tree_items.hpp"

struct TreeListing {
    // Paths relative to the folder ("report.txt", "2024/q1/report.txt"):
    // regular files, and links to them, in the order they are added.
    std::vector<std::string> files;
    // What the walk has to say about a folder (skipped, unreadable), to be
    // said when the files before it are done, as if it were said then.
    struct Note {
        size_t before;  // files[before] is the first file after it
        std::string message;
        bool failed;  // a folder that could not be read, not merely skipped
    };
    std::vector<Note> notes;
    // With `recursive`: every folder below the one given (an empty one
    // too) and every symbolic link, which is kept as a link and never
    // followed; its files (`files`) are then regular files alone.
    std::vector<FoundItem> items;
    // Folders below the one given that could not be read (relative paths):
    // what a wallet holds below them is not known to be gone.
    std::vector<std::string> unread;
};

// Lists the folder open as `dir`, shown in messages as `shown` (empty or
// ending in '/'), and with `recursive` every folder below it, never through
// a symbolic link, with the folders and links as items; without, each
// folder in it is noted as skipped and a link to a file counts as the file.
TreeListing list_tree(kuvo::Directory &dir, const std::string &shown, bool recursive);
