// A wallet's tree items handed on straight from its file, without opening
// it into memory (checked_walk.hpp): once the wallet is known whole, its
// block is read a second time, an item at a time, so that memory stays the
// same whatever the number of items.
#include <kuvo/wallet.h>

#include "arguments.hpp"
#include "call_options.hpp"
#include "checked_walk.hpp"
#include "guarded.hpp"
#include "location.hpp"
#include "tree_block_reading.hpp"
#include "tree_items.hpp"

namespace kuvo {
namespace {

class ItemWalk {
public:
    ItemWalk(wallet_item_visitor visit, void *user_data) : visit_(visit), user_data_(user_data) {}

    Status meet(BodyWindow &, const WalkedRecord &) { return Status(); }

    Status hand_on(const OpenedSource &source, BodyWindow &) {
        if (visit_ == nullptr) return Status();
        bool stopped = false;
        Status status = walk_tree_block(source, [&](const TreeItem &item) {
            if (stopped) return Status();
            wallet_item given;
            fill_item(item, given);
            stopped = visit_(user_data_, &given) != 0;
            return Status();
        });
        return handed_on_unchanged(source, status);
    }

private:
    wallet_item_visitor visit_;
    void *user_data_;
};

}  // namespace
}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_walk_items_ex(const char *password, size_t password_length, const char *wallet_name,
                         const char *application_name, wallet_item_visitor visit, void *user_data,
                         const wallet_options *options) {
    CallOptions taken;
    if (!read_options(options, WALLET_TRUST_LEGACY, taken)) return WALLET_INVALID_ARGUMENT;
    const WalletPlace place{wallet_name, application_name, taken.path};
    if (!place.usable() || !password_to_read(password, password_length))
        return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        return walk_checked(password, password_length, place, taken.flags, taken.progress,
                            [&] { return ItemWalk(visit, user_data); });
    });
}

}  // extern "C"
