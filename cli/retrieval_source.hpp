// Where --get-all (with or without --recursive) takes the wallet from: its
// file, read where it lies and never opened into memory. The tree items
// come first (wallet_walk_items_ex), kept for the files about to be
// written; then every entry's value goes, as the file is read, to the file
// made for it (wallet_extract_all). Each reading checks the whole file
// before it hands anything on, so nothing is named from a damaged wallet.
#pragma once

#include <kuvo/wallet.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "open_wallet.hpp"
#include "options.hpp"

// A copy of one item, whose view points into it.
class HeldItem {
public:
    explicit HeldItem(const wallet_item &item)
        : item_(item),
          name_(item.name, item.name_size),
          target_(item.target == nullptr ? "" : std::string(item.target, item.target_size)) {}
    wallet_item view() const {
        wallet_item item = item_;
        item.name = name_.data();
        item.target = target_.empty() ? nullptr : target_.data();
        return item;
    }

private:
    wallet_item item_;
    std::string name_, target_;
};

// The wallet's items as a retrieval needs them: the files' by key, the
// folders and the links in the wallet's order (of their paths).
struct RetrievalItems {
    std::map<std::string, HeldItem, std::less<>> files;
    std::vector<HeldItem> folders, links;

    // The file item of `key`, kind 0 when it has none.
    wallet_item file(const char *key, uint32_t key_size) const;
};

// Told of each entry as the wallet file is read.
class EntryOutput {
public:
    virtual ~EntryOutput() = default;
    // The descriptor the value of `key` is to be written to (from its
    // offset on), or -1 to pass it by.
    virtual int begin(const char *key, uint32_t key_size) = 0;
    // The value went to the descriptor begin() gave last: all of it when
    // `written`, else errno says why not.
    virtual void end(bool written) = 0;
};

// One wallet read for a retrieval: its items, then its entries.
class RetrievalSource {
public:
    RetrievalSource(const WalletCredentials &wallet, const Options &options)
        : wallet_(wallet), options_(options) {}

    // Reads the items into `out`; false after saying why the wallet could
    // not be read. A wallet without a trailer is read only under
    // --trust-legacy, said once.
    bool read_items(RetrievalItems &out);
    // Hands every entry to `output`, as read_items read the wallet; false
    // after saying why it could not be read (what was handed on and told
    // written stays written).
    bool read_entries(EntryOutput &output);

private:
    const WalletCredentials &wallet_;
    const Options &options_;
    unsigned flags_ = 0;  // WALLET_TRUST_LEGACY once the items were read so
};
