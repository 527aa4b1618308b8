// Engine-internal entry operations beyond the public interface.
#pragma once

#include <cstdint>

struct wallet_handle;

namespace kuvo {

constexpr uint64_t kRecordHeadSize = 8;

// Indexes the records of a freshly read region. Without memory for the
// index, lookups fall back to scanning.
void rebuild_key_index(wallet_handle &handle) noexcept;

// Appending an entry whose value is produced in place (read straight from a
// file into the entry region, so a large value is held in memory once).
// begin() writes the record head and key and returns where value_size bytes
// of value belong, or nullptr with failure() telling why; nothing is part
// of the wallet until commit(). Abandoning wipes what was written. The value
// pointer is valid until the next operation on the handle.
class PendingEntry {
public:
    explicit PendingEntry(wallet_handle &handle) : handle_(handle) {}
    PendingEntry(const PendingEntry &) = delete;
    PendingEntry &operator=(const PendingEntry &) = delete;
    ~PendingEntry();

    unsigned char *begin(const void *key, uint32_t key_size, uint32_t value_size);
    // Why begin() failed: WALLET_OUT_OF_MEMORY, or WALLET_DECRYPT_FAILED when
    // the records do not run in one unbroken chain to the end of the data
    // (an entry appended after a break could never be found again).
    int failure() const { return failure_; }
    // Makes the value `value_size` bytes long (a value read to its end
    // grows as it arrives) and returns where it now begins: the region may
    // have moved. Null, and the entry as it was, if memory ran out.
    unsigned char *resize_value(uint32_t value_size);
    // The first `value_bytes` bytes of the value are written: only those
    // are wiped if the entry is abandoned (without a call, all of it is).
    void filled(uint64_t value_bytes);
    void commit();
    // Where bytes that lay inside the entry region before begin() are now.
    const void *relocated(const void *bytes) const;

private:
    wallet_handle &handle_;
    uintptr_t old_base_ = 0;
    uint64_t record_length_ = 0;
    uint64_t head_and_key_ = 0;
    uint64_t filled_ = 0;
    bool counted_ = false;
    int failure_ = 0;
};

}  // namespace kuvo
