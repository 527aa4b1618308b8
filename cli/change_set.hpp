// The changes a command makes to a wallet, gathered into one batch and
// applied in one streaming save (the wallet is never loaded into memory),
// and what the command has to say about each of them, said in order once
// the save has shown what became of it.
#pragma once

#include <kuvo/wallet.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "entry_key.hpp"
#include "open_wallet.hpp"

class ChangeSet {
public:
    // A batch opened on `wallet` (wallet_batch_open) with the reading
    // `flags` it took, owned from now on; `creating`: the wallet is made by
    // the batch, and holds nothing yet.
    ChangeSet(wallet_batch *batch, const WalletCredentials &wallet, unsigned flags, bool creating)
        : batch_(batch), wallet_(wallet), flags_(flags), creating_(creating) {}
    ~ChangeSet();
    ChangeSet(const ChangeSet &) = delete;
    ChangeSet &operator=(const ChangeSet &) = delete;

    wallet_batch *batch() const { return batch_; }
    bool empty() const { return wallet_batch_size(batch_) == 0; }

    // Told what became of the change put last (a WALLET_CHANGE_* outcome and,
    // for WALLET_CHANGE_FAILED, its errno) once the batch is applied: says
    // what is to be said about it, and what it means for the command.
    using Report = std::function<Result(int outcome, int error)>;
    void report_last(Report report);
    // A message said in its place among the reports; `failed` fails the
    // command.
    void say_in_order(std::function<void()> say, bool failed);
    void say_in_order(std::string message, bool failed);
    // Keeps what a change reads from (a descriptor, a folder, an opener's
    // data) until the batch is applied.
    void keep(std::shared_ptr<void> held) { kept_.push_back(std::move(held)); }

    // Hands each entry's key and value size to `visit`, read from the
    // wallet file as --list reads it (the wallet is not loaded, and the
    // file changed after the batch was opened fails the save; a wallet
    // being made has nothing to walk). 0, or 1 after saying why the
    // wallet could not be read.
    int walk_entries(wallet_entry_visitor visit, void *data) const;
    // The same for the wallet's tree items (wallet_walk_items_ex).
    int walk_items(wallet_item_visitor visit, void *data) const;

    // The key `argument` names in the wallet, as key_for finds it in an
    // open wallet: with a '/', a walk tells whether the wallet holds trees
    // (and then whether it holds exactly that path). 0 with `key` set, or
    // 1 after saying why not: the wallet could not be read, or holds trees
    // but not that path.
    int key_named_by(const char *argument, Key &key) const;

    // Says everything in order; false if anything failed.
    bool tell_outcomes() const;
    // Only the report of a change that failed (the save failed with it).
    // False when no change failed.
    bool tell_failed_change() const;

private:
    struct Step {
        long change;  // -1 for a message
        Report report;
        std::function<void()> say;
        bool failed;
    };
    wallet_batch *batch_ = nullptr;
    const WalletCredentials &wallet_;
    unsigned flags_;
    bool creating_;
    std::vector<Step> steps_;
    std::vector<std::shared_ptr<void>> kept_;
};

// Asks for the wallet (or takes it from the options; a missing one is
// made by this save, with the changes, under --create or when the user
// agrees) and opens a batch on it (refused as an opening refuses a
// wallet), runs `handler`, which puts its changes into the invocation's
// `changes`, applies them in one save and says what became of each. A
// handler that fails before it puts any change leaves a wallet that exists
// alone. Returns the exit status.
int with_changes(const Invocation &invocation, Handler handler);
