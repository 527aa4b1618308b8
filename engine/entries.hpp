// Engine-internal entry operations beyond the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.hpp"

struct wallet_handle;

namespace kuvo {

constexpr uint64_t kRecordHeadSize = 8;

// Builds the key index of the records as they are now (lookups build it
// themselves once it pays). Without memory for it, lookups scan.
void rebuild_key_index(const wallet_handle &handle) noexcept;

// Whether a freshly read region holds what a save always writes: records
// that fill the data exactly, as many as the entry count says. Anything
// else is damage (pieces of the body moved, or a file that is no wallet),
// and using it would show some entries and let the next save drop the rest.
bool records_fill_data(const wallet_handle &handle) noexcept;

// Appending an entry whose value is produced in place (read straight from a
// file into the entry region, so a large value is held in memory once).
// begin() writes the record head and key and makes room for value_size
// bytes of value; value() gives where
// those bytes go. Nothing is part of the wallet until commit(); abandoning
// wipes whatever was written, as the region knows it. Pointers from value()
// are valid until the next resize_value() or operation on the handle.
class PendingEntry {
public:
    explicit PendingEntry(wallet_handle &handle) : handle_(handle) {}
    PendingEntry(const PendingEntry &) = delete;
    PendingEntry &operator=(const PendingEntry &) = delete;
    ~PendingEntry();

    // Fails with WALLET_OUT_OF_MEMORY, or WALLET_DECRYPT_FAILED when the
    // records do not run in one unbroken chain to the end of the data (an
    // entry appended after a break could never be found again).
    Status begin(const void *key, uint32_t key_size, uint32_t value_size);
    // Where `length` bytes of the value from `offset` go, inside its size.
    // Only bytes asked for here are ever written, so only they need wiping
    // and only they cost memory.
    unsigned char *value(uint64_t offset, size_t length);
    // Reads up to `length` bytes of the value from `offset` on out of `fd`
    // (EntryRegion::read_from): the count, or -1 with errno set.
    long long read_value(int fd, uint64_t offset, size_t length);
    // Makes the value `value_size` bytes long (a value read to its end
    // grows as it arrives). False, and the entry as it was, if memory ran
    // out.
    bool resize_value(uint32_t value_size);
    uint32_t value_size() const { return static_cast<uint32_t>(record_length_ - head_and_key_); }
    void commit();
    // Where bytes that lay inside the entry region before begin() are now.
    const void *relocated(const void *bytes) const;

private:
    wallet_handle &handle_;
    uintptr_t old_base_ = 0;
    uint64_t record_length_ = 0;
    uint64_t head_and_key_ = 0;
    bool committed_ = false;
};

}  // namespace kuvo
