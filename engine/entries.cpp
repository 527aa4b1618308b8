// The entry store: a flat run of records (key size, value size, key, value)
// in the handle's entry region; keys are found through the key index.
#include "entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "coding.hpp"
#include "guarded.hpp"
#include "handle.hpp"
#include "tuning.hpp"
#include "key_index.hpp"
#include "posix_file.hpp"
#include "run_io.hpp"
#include "secure_memory.hpp"

namespace kuvo {
namespace {

// A record's head: key size, then value size, 4 bytes each.
constexpr size_t kValueSizeAt = 4;

struct Record {
    uint64_t offset;
    uint64_t length;
    const unsigned char *key;
    uint32_t key_size;
    const unsigned char *value;
    uint32_t value_size;
};

// The record at `offset`, if it lies wholly inside the data. Record sizes
// come from a decrypted file and may be damaged; a record that does not fit
// ends every scan.
bool record_at(const wallet_handle &handle, uint64_t offset, Record &out) {
    uint64_t size = handle.data_size;
    if (offset >= size || size - offset < kRecordHeadSize) return false;
    const unsigned char *head = handle.entries.data() + offset;
    uint32_t key_size = load_u32(head);
    uint32_t value_size = load_u32(head + kValueSizeAt);
    uint64_t length = kRecordHeadSize + key_size + static_cast<uint64_t>(value_size);
    if (length > size - offset) return false;
    const unsigned char *key = head + kRecordHeadSize;
    out = {offset, length, key, key_size, key + key_size, value_size};
    return true;
}

// Calls `match` on each record in order until it returns true.
template <class Match>
bool scan(const wallet_handle &handle, Record &found, Match match) {
    for (uint64_t offset = 0; record_at(handle, offset, found); offset += found.length)
        if (match(found)) return true;
    return false;
}

bool find_key(const wallet_handle &handle, const void *key, uint32_t key_size, Record &found) {
    auto same_key = [&](const Record &r) {
        return r.key_size == key_size && std::memcmp(r.key, key, key_size) == 0;
    };
    if (!handle.index.usable(handle.data_size)) return scan(handle, found, same_key);
    uint64_t offset = 0;
    auto matches = [&](uint64_t candidate) {
        return record_at(handle, candidate, found) && same_key(found);
    };
    return handle.index.first(KeyIndex::hash(key, key_size), matches, offset) &&
           record_at(handle, offset, found);
}

void fill_view(const Record &record, wallet_entry *view) {
    view->key = reinterpret_cast<const char *>(record.key);
    view->key_size = record.key_size;
    view->value = reinterpret_cast<const char *>(record.value);
    view->value_size = record.value_size;
}

// True when the records run from offset 0 in one unbroken chain to the end
// of the data. The index knows this while it is usable; without it, walk.
bool records_form_chain(const wallet_handle &handle) {
    if (handle.index.usable(handle.data_size)) return true;
    Record r;
    uint64_t offset = 0;
    while (record_at(handle, offset, r)) offset += r.length;
    return offset == handle.data_size;
}

// Reads everything `fd` still has into the entry's value, growing it as
// the bytes come. False with `status` set on a read error, when memory runs
// out, or when the stream holds 4 GiB or more (no record can hold it).
bool read_to_end(int fd, PendingEntry &entry, unsigned char *&value, uint32_t &size,
                 int &status) {
    constexpr uint64_t kLargest = UINT32_MAX;
    uint64_t have = 0;
    for (;;) {
        uint64_t room = std::min<uint64_t>(have + kIoRun, kLargest);
        if (room == have) {
            // Full to the largest value a record holds: one more byte is too many.
            unsigned char probe;
            long long more = read_full(fd, &probe, 1);
            status = more < 0 ? WALLET_FILE_OPEN_FAILED : WALLET_INVALID_ARGUMENT;
            if (more == 0) break;
            return false;
        }
        value = entry.resize_value(static_cast<uint32_t>(room));
        if (value == nullptr) {
            status = WALLET_OUT_OF_MEMORY;
            return false;
        }
        long long got = read_full(fd, value + have, room - have);
        if (got > 0) have += static_cast<uint64_t>(got);
        entry.filled(have);
        if (got < 0) {
            status = WALLET_FILE_OPEN_FAILED;
            return false;
        }
        if (have < room) break;  // the end of the stream
    }
    size = static_cast<uint32_t>(have);
    value = entry.resize_value(size);  // shrinks: never fails
    return true;
}

// True when the first entry with this key holds exactly these bytes.
bool holds_value(const wallet_handle &handle, const void *key, uint32_t key_size,
                 const unsigned char *value, uint32_t size, bool &found) {
    Record old;
    found = find_key(handle, key, key_size, old);
    return found && old.value_size == size && std::memcmp(old.value, value, size) == 0;
}

}  // namespace

void rebuild_key_index(wallet_handle &handle) noexcept {
    try {
        handle.index.start();
        Record r;
        for (uint64_t offset = 0; record_at(handle, offset, r); offset += r.length)
            handle.index.append(KeyIndex::hash(r.key, r.key_size), offset, r.length);
    } catch (...) {
        handle.index.reset();
    }
}

unsigned char *PendingEntry::begin(const void *key, uint32_t key_size, uint32_t value_size) {
    if (!records_form_chain(handle_)) {
        failure_ = WALLET_DECRYPT_FAILED;
        return nullptr;
    }
    failure_ = WALLET_OUT_OF_MEMORY;
    uint64_t length = kRecordHeadSize + key_size + static_cast<uint64_t>(value_size);
    uint64_t needed = handle_.data_size + length;
    if (needed < length || needed > SIZE_MAX) return nullptr;
    old_base_ = reinterpret_cast<uintptr_t>(handle_.entries.data());
    if (!handle_.entries.reserve(needed)) return nullptr;
    // Only what is written is counted: a value that never arrives costs
    // neither memory nor a wipe of its reservation.
    head_and_key_ = kRecordHeadSize + key_size;
    handle_.entries.mark_written(handle_.data_size + head_and_key_);
    failure_ = 0;
    unsigned char *record = handle_.entries.data() + handle_.data_size;
    store_u32(record, key_size);
    store_u32(record + kValueSizeAt, value_size);
    std::memcpy(record + kRecordHeadSize, relocated(key), key_size);
    record_length_ = length;
    return record + kRecordHeadSize + key_size;
}

const void *PendingEntry::relocated(const void *bytes) const {
    // A key or value may be a view into this very region, which reserve()
    // may just have moved; such a pointer is carried over to the new place.
    auto address = reinterpret_cast<uintptr_t>(bytes);
    if (old_base_ == 0 || address < old_base_ || address - old_base_ >= handle_.data_size)
        return bytes;
    return handle_.entries.data() + (address - old_base_);
}

unsigned char *PendingEntry::resize_value(uint32_t value_size) {
    uint64_t length = head_and_key_ + value_size;
    if (!handle_.entries.reserve(handle_.data_size + length)) return nullptr;
    unsigned char *record = handle_.entries.data() + handle_.data_size;
    store_u32(record + kValueSizeAt, value_size);
    record_length_ = length;
    return record + head_and_key_;
}

void PendingEntry::filled(uint64_t value_bytes) {
    counted_ = true;
    filled_ = value_bytes > filled_ ? value_bytes : filled_;
    handle_.entries.mark_written(handle_.data_size + head_and_key_ + filled_);
}

void PendingEntry::commit() {
    filled(record_length_ - head_and_key_);
    uint64_t offset = handle_.data_size;
    if (handle_.index.usable(offset)) {
        const unsigned char *record = handle_.entries.data() + offset;
        try {
            handle_.index.append(KeyIndex::hash(record + kRecordHeadSize, load_u32(record)), offset,
                                 record_length_);
        } catch (...) {
            handle_.index.reset();  // lookups scan instead
        }
    }
    handle_.data_size += record_length_;
    handle_.entry_count += 1;
    handle_.modified = true;
    record_length_ = 0;
}

PendingEntry::~PendingEntry() {
    // A writer that never said how much it wrote may have written it all.
    if (record_length_ != 0)
        wipe(handle_.entries.data() + handle_.data_size,
             counted_ ? head_and_key_ + filled_ : record_length_);
}

}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_add_entry(wallet_handle *handle, const void *key, uint32_t key_size,
                     const void *value, uint32_t value_size) {
    if (handle == nullptr || key == nullptr || key_size == 0) return WALLET_INVALID_ARGUMENT;
    if (value == nullptr) value_size = 0;
    return guarded([&] {
        PendingEntry entry(*handle);
        unsigned char *destination = entry.begin(key, key_size, value_size);
        if (destination == nullptr) return entry.failure();
        if (value_size != 0) std::memcpy(destination, entry.relocated(value), value_size);
        entry.commit();
        return static_cast<int>(WALLET_OK);
    });
}

int wallet_add_entry_from_fd(wallet_handle *handle, const void *key, uint32_t key_size, int fd,
                             uint32_t value_size) {
    if (handle == nullptr || key == nullptr || key_size == 0) return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        // Part of the wallet only once every byte has arrived.
        PendingEntry entry(*handle);
        unsigned char *destination = entry.begin(key, key_size, value_size);
        if (destination == nullptr) return entry.failure();
        if (!read_value_from(fd, destination, value_size, kIoRun,
                             [&entry](uint64_t filled) { entry.filled(filled); }))
            return static_cast<int>(WALLET_FILE_OPEN_FAILED);
        entry.commit();
        return static_cast<int>(WALLET_OK);
    });
}

int wallet_add_entry_from_stream(wallet_handle *handle, const void *key, uint32_t key_size,
                                 int fd, unsigned flags, int *changed_out) {
    if (handle == nullptr || key == nullptr || key_size == 0 || (flags & ~WALLET_REPLACE) != 0)
        return WALLET_INVALID_ARGUMENT;
    if (changed_out != nullptr) *changed_out = 0;
    return guarded([&] {
        PendingEntry entry(*handle);
        unsigned char *value = entry.begin(key, key_size, 0);
        if (value == nullptr) return entry.failure();
        uint32_t size = 0;
        int status = WALLET_OK;
        if (!read_to_end(fd, entry, value, size, status)) return status;
        bool replacing = false;
        if ((flags & WALLET_REPLACE) &&
            holds_value(*handle, key, key_size, value, size, replacing))
            return static_cast<int>(WALLET_OK);  // the same bytes: nothing changes
        entry.commit();
        // The new entry lies after the old one, which is the first to go.
        if (replacing) wallet_remove_entry(handle, key, key_size);
        if (changed_out != nullptr) *changed_out = 1;
        return static_cast<int>(WALLET_OK);
    });
}

int wallet_remove_entry(wallet_handle *handle, const void *key, uint32_t key_size) {
    if (handle == nullptr || key == nullptr) return WALLET_INVALID_ARGUMENT;
    Record found;
    if (handle->data_size == 0 || !find_key(*handle, key, key_size, found)) return WALLET_OK;
    // The layout decides, not the stored count: a damaged count must not make
    // a removal drop the other records.
    if (found.length == handle->data_size) {
        handle->entries.release();
        handle->data_size = 0;
        handle->entry_count = 0;
    } else {
        unsigned char *region = handle->entries.data();
        uint64_t tail = handle->data_size - found.offset - found.length;
        std::memmove(region + found.offset, region + found.offset + found.length, tail);
        handle->data_size -= found.length;
        wipe(region + handle->data_size, found.length);
        if (handle->entry_count != 0) handle->entry_count -= 1;
    }
    rebuild_key_index(*handle);  // the records after the removed one moved
    handle->modified = true;
    return WALLET_OK;
}

int wallet_find_entry(const wallet_handle *handle, const void *key, uint32_t key_size,
                      wallet_entry *entry_out) {
    if (handle == nullptr || key == nullptr || entry_out == nullptr) return 0;
    Record found;
    if (!find_key(*handle, key, key_size, found)) return 0;
    fill_view(found, entry_out);
    return 1;
}

int wallet_has_entry(const wallet_handle *handle, const void *key, uint32_t key_size) {
    if (handle == nullptr || key == nullptr) return 0;
    Record found;
    return find_key(*handle, key, key_size, found) ? 1 : 0;
}

int wallet_find_by_value(const wallet_handle *handle, const void *value, uint32_t value_size,
                         wallet_entry *entry_out) {
    if (handle == nullptr || entry_out == nullptr || handle->data_size == 0) return 0;
    if (value == nullptr && value_size != 0) return 0;
    Record found;
    bool hit = scan(*handle, found, [&](const Record &r) {
        return r.value_size == value_size &&
               (value_size == 0 || std::memcmp(r.value, value, value_size) == 0);
    });
    if (!hit) return 0;
    fill_view(found, entry_out);
    return 1;
}

int wallet_next_entry(const wallet_handle *handle, wallet_iterator *iterator) {
    if (handle == nullptr || iterator == nullptr) return 0;
    Record found;
    if (!record_at(*handle, iterator->position, found)) return 0;
    iterator->key = reinterpret_cast<const char *>(found.key);
    iterator->key_size = found.key_size;
    iterator->value = reinterpret_cast<const char *>(found.value);
    iterator->value_size = found.value_size;
    iterator->position += found.length;
    return 1;
}

int wallet_entry_at(const wallet_handle *handle, uint64_t index, wallet_entry *entry_out) {
    if (handle == nullptr || entry_out == nullptr || index >= handle->entry_count) return 0;
    Record found;
    uint64_t remaining = index;
    if (!scan(*handle, found, [&](const Record &) { return remaining-- == 0; })) return 0;
    fill_view(found, entry_out);
    return 1;
}

uint64_t wallet_data_size(const wallet_handle *handle) {
    return handle == nullptr ? 0 : handle->data_size;
}

uint64_t wallet_entry_count(const wallet_handle *handle) {
    return handle == nullptr ? 0 : handle->entry_count;
}

const void *wallet_raw_data(const wallet_handle *handle) {
    return handle == nullptr ? nullptr : handle->entries.data();
}

}  // extern "C"
