// A wallet file read where it lies and handed on only once it is known
// whole: the file streams through the digest workers to compare its tag,
// its records are walked where they lie (record_walk.hpp) and its tree
// block read a buffer at a time, as an opening checks them, and only then
// is anything handed to the caller. Memory stays a few pieces and a window,
// whatever the wallet's size. The walks of entries and of tree items share
// this; what differs is only what they keep and hand on.
#pragma once

#include <cstddef>

#include "location.hpp"
#include "opened_source.hpp"
#include "progress.hpp"
#include "record_walk.hpp"
#include "status.hpp"
#include "tag_check.hpp"
#include "tree_block_reading.hpp"

namespace kuvo {

// One walk of the file as it was opened, by `walk`, which has
//   Status meet(BodyWindow &, const WalkedRecord &)   each record, as checked;
//   Status hand_on(const OpenedSource &, BodyWindow &) once the file is whole.
// `changed` tells that the file was written over while the check read it:
// nothing has been handed on then, and what was read tells nothing.
template <class Walk>
Status walk_checked_once(const char *password, size_t password_length, const WalletPlace &place,
                         unsigned flags, ProgressTarget target, Walk &walk, bool &changed) {
    OpenedSource source;
    Status status = open_wallet_source(source, place, password, password_length, flags,
                                       target.derivation);
    if (!status.ok()) return status;
    // The same span of the file as an opening tells.
    ProgressTeller progress(target, source.layout.has_trailer ? source.covered() - kPreambleSize
                                                              : source.layout.body_length);
    if (source.layout.has_trailer) status = check_tag(source, progress);
    BodyWindow window(source);
    if (status.ok()) {
        status = walk_records(source, window, [&](const WalkedRecord &record) {
            return walk.meet(window, record);
        });
    }
    // The tree's items are checked as an opening checks them.
    if (status.ok()) status = walk_tree_block(source, [](const TreeItem &) { return Status(); });
    changed = !unchanged_since_opened(source);
    if (changed || !status.ok()) return status;
    // A file without a trailer is read by the check.
    if (!progress.tell(progress.total())) return Status::failed(WALLET_CANCELLED, 0);
    return walk.hand_on(source, window);
}

// For a walk that reads the file again to hand it on: written over
// meanwhile, what was handed on cannot be taken back, but the walk does not
// say it went well.
inline Status handed_on_unchanged(const OpenedSource &source, Status status) {
    if (status.ok() && !unchanged_since_opened(source))
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    return status;
}

// A wallet written over while it was checked is walked again as it is now,
// a few times, each time by a fresh walk from `make_walk()`; one that never
// holds still is refused as a damaged one. The progress is told by the
// first check alone, so that it never goes back.
template <class MakeWalk>
Status walk_checked(const char *password, size_t password_length, const WalletPlace &place,
                    unsigned flags, ProgressTarget target, MakeWalk make_walk) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        bool changed = false;
        auto walk = make_walk();
        Status status = walk_checked_once(password, password_length, place, flags,
                                          attempt == 1 ? target : ProgressTarget{}, walk, changed);
        if (!changed) return status;
        if (attempt == kAttempts) return Status::failed(WALLET_DECRYPT_FAILED, 0);
    }
}

}  // namespace kuvo
