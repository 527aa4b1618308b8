// The tree attributes of a wallet file read where they lie, for the
// readers that never hold the body in memory (the walks, one entry's
// extraction): only the block's own blocks are read and decrypted, a
// buffer at a time, CBC needing only the ciphertext block before them.
#pragma once

#include "opened_source.hpp"
#include "status.hpp"
#include "tree_attributes.hpp"

namespace kuvo {

// Hands each item of the block after the padded records of a wallet opened
// by open_wallet_source to `visit`, in order, holding one item at a time
// (none for a wallet without a block). WALLET_DECRYPT_FAILED for a block a
// writer would not have written, found perhaps after some items were
// handed on; WALLET_FILE_OPEN_FAILED (errno set) when it could not be read;
// a failure of `visit` as it is.
Status walk_tree_block(const OpenedSource &source, const ItemVisit &visit);

// The items of that block, all of them (`out` stays empty for a wallet
// without one); statuses as walk_tree_block's.
Status read_tree_block(const OpenedSource &source, TreeAttributes &out);

}  // namespace kuvo
