// What the calls on a wallet's tree items share, the handle's, the batch's
// and the readers': the checks of a caller's wallet_item and its model.
#pragma once

#include <kuvo/wallet.h>

#include "tree_attributes.hpp"

namespace kuvo {

// Whether a kind is one of WALLET_ITEM_*, the model's kind for it, whether
// two items of one kind and name say the same, whether a caller's item has
// its pointers where its sizes say, and the model of a caller's item (false
// for one a wallet may not hold).
bool known_item_kind(int kind);
TreeItem::Kind item_kind_of(int kind);
bool same_item(const TreeItem &a, const TreeItem &b);
bool item_usable(const wallet_item *item);
bool item_from(const wallet_item &given, TreeItem &made);
// A caller's view of a held item: its pointers point into `item`.
void fill_item(const TreeItem &item, wallet_item &out);

}  // namespace kuvo
