// Engine-internal entry operations beyond the public interface.
#pragma once

#include <cstdint>

struct wallet_handle;

namespace kuvo {

constexpr uint64_t kRecordHeadSize = 8;

// Appending an entry whose value is produced in place (read straight from a
// file into the entry region, so a large value is held in memory once).
// begin() writes the record head and key and returns where value_size bytes
// of value belong, or nullptr if memory ran out; nothing is part of the
// wallet until commit(). Abandoning wipes what was written. The value
// pointer is valid until the next operation on the handle.
// Indexes the records of a freshly read region. Without memory for the
// index, lookups fall back to scanning.
void rebuild_key_index(wallet_handle &handle) noexcept;

class PendingEntry {
public:
    explicit PendingEntry(wallet_handle &handle) : handle_(handle) {}
    PendingEntry(const PendingEntry &) = delete;
    PendingEntry &operator=(const PendingEntry &) = delete;
    ~PendingEntry();

    unsigned char *begin(const void *key, uint32_t key_size, uint32_t value_size);
    void commit();
    // Where bytes that lay inside the entry region before begin() are now.
    const void *relocated(const void *bytes) const;

private:
    wallet_handle &handle_;
    uintptr_t old_base_ = 0;
    uint64_t record_length_ = 0;
};

}  // namespace kuvo
