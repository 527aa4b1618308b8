// What a batch of changes makes of a wallet file's records, worked out
// before a byte of the new file is written: the records are walked where
// they lie (as a listing walks them) to find those the changes name, and
// the changes are played through in order on those alone. The new header's
// data size and entry count follow from that and from the sizes of what is
// added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "change_batch.hpp"
#include "opened_source.hpp"
#include "record_walk.hpp"
#include "status.hpp"
#include "tree_attributes.hpp"

namespace kuvo {

// An old record a change named, and what becomes of it.
struct OldRecordFate {
    uint64_t index;  // among the old records, in file order
    WalkedRecord record;
    bool removed;
    WipedString new_key;  // renamed to this, or empty
};

// A record added behind the old ones.
struct AddedRecord {
    WipedString key;
    Change *change;  // whose value it holds
};

struct SavePlan {
    std::vector<OldRecordFate> fates;  // in file order
    std::vector<AddedRecord> added;    // in the order the batch added them
    uint64_t data_size = 0;
    uint64_t entry_count = 0;
    const Change *password = nullptr;  // the last new password
    // The tree's items: the old file's, then as the changes leave them.
    TreeAttributes attributes;
    bool attributes_changed = false;
    bool changes_anything() const {
        return !fates.empty() || !added.empty() || password != nullptr || attributes_changed;
    }
};

// Plays the batch's changes through on the wallet `source` holds (its
// items in plan.attributes already; no source for a wallet made new, which
// holds nothing yet), setting each change's outcome. A file
// item goes with the last entry of its key and follows a rename, as on a
// handle. A replace of a key held once by a value of the
// same bytes changes nothing (those values are compared here). Fails with
// the walk's status (WALLET_DECRYPT_FAILED for records that do not add up)
// or, for a value that could not be read, WALLET_FILE_OPEN_FAILED with the
// change's outcome WALLET_CHANGE_FAILED.
Status make_save_plan(const OpenedSource *source, wallet_batch &batch, SavePlan &plan);

// Reads an added value front to back, wherever it comes from.
class ValueReader {
public:
    explicit ValueReader(ValueSource &source) : source_(source) {}
    Status open();
    Status read(unsigned char *out, size_t size);

private:
    ValueSource &source_;
    FileDescriptor opened_;  // an opener's descriptor
    uint64_t done_ = 0;
};

}  // namespace kuvo
