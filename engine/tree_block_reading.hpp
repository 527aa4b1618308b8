// The tree attributes of a wallet file read where they lie, for the
// readers that never hold the body in memory (the walk, one entry's
// extraction): only the block's own blocks are read and decrypted.
#pragma once

#include "opened_source.hpp"
#include "status.hpp"
#include "tree_attributes.hpp"

namespace kuvo {

// The block after the padded records of a wallet opened by
// open_wallet_source (none for one without: `out` stays empty).
// WALLET_DECRYPT_FAILED for a block a writer would not have written;
// WALLET_FILE_OPEN_FAILED (errno set) when it could not be read.
Status read_tree_block(const OpenedSource &source, TreeAttributes &out);

}  // namespace kuvo
