// --recursive --get-all: the wallet's entries recreated as the tree their
// keys describe, below the working directory and never outside it.
#pragma once

#include <kuvo/wallet.h>

#include "retrieval_source.hpp"

// Every entry is written at its path, each folder on the way made if it is
// missing and entered from the one above it by descriptor. An entry whose
// key is no path, or whose way is blocked by anything but a folder (a
// symbolic link, a file), is refused by name and the rest go on. Files
// appear complete and on disk, never over anything unless `replace` (then
// over a file or link, standing_name.hpp); the new names (of files and
// folders) are on disk before the command returns. The wallet's items
// give files and folders their bits and times and make its links.
// Returns the exit status: 1 if an entry could not be written, a name
// taken by what this same command wrote or made for another entry
// included (what stood there before is a skip). The wallet's entries come
// from `source` as its file is read, its `items` read from it before.
int get_tree(RetrievalSource &source, const RetrievalItems &items, bool replace);
