// The entry store: a flat run of records (key size, value size, key, value)
// in the handle's entry region; keys are found through the key index.
#include "entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "arguments.hpp"
#include "call_options.hpp"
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

// Scans for the first record of this key, and tells the index what the
// scan visited and whether it walked the chain to the end of the data.
bool scan_for_key(const wallet_handle &handle, const void *key, uint32_t key_size, Record &found) {
    uint64_t offset = 0, visited = 0;
    for (; record_at(handle, offset, found); offset += found.length) {
        ++visited;
        if (found.key_size == key_size && std::memcmp(found.key, key, key_size) == 0) {
            handle.index.scanned(visited);
            return true;
        }
    }
    handle.index.scanned(visited);
    if (offset == handle.data_size) handle.index.chain_walked(offset);
    return false;
}

bool find_key(const wallet_handle &handle, const void *key, uint32_t key_size, Record &found) {
    if (handle.index.worth_building(handle.entry_count)) rebuild_key_index(handle);
    if (!handle.index.usable(handle.data_size)) return scan_for_key(handle, key, key_size, found);
    uint64_t offset = 0;
    auto matches = [&](uint64_t candidate) {
        return record_at(handle, candidate, found) && found.key_size == key_size &&
               std::memcmp(found.key, key, key_size) == 0;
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
// of the data. The index knows this once a scan or its table has seen the
// whole chain; without that, walk (once: the index remembers).
bool records_form_chain(const wallet_handle &handle) {
    if (handle.index.chain_known(handle.data_size)) return true;
    Record r;
    uint64_t offset = 0, visited = 0;
    for (; record_at(handle, offset, r); offset += r.length) ++visited;
    handle.index.scanned(visited);
    if (offset != handle.data_size) return false;
    handle.index.chain_walked(offset);
    return true;
}

// Reads everything `fd` still has into the entry's value, growing it as
// the bytes come. Fails on a read error, when memory runs out, or when the
// stream holds 4 GiB or more (no record can hold it).
Status read_to_end(int fd, PendingEntry &entry, ProgressTeller &progress) {
    constexpr uint64_t kLargest = UINT32_MAX;
    uint64_t have = 0;
    for (;;) {
        uint64_t room = std::min<uint64_t>(have + kIoRun, kLargest);
        if (room == have) {
            // Full to the largest value a record holds: one more byte is too many.
            unsigned char probe;
            long long more = read_full(fd, &probe, 1);
            if (more < 0) return Status::failed(WALLET_FILE_OPEN_FAILED);
            if (more == 0) break;
            return Status::failed(WALLET_INVALID_ARGUMENT, EFBIG);
        }
        if (!entry.resize_value(static_cast<uint32_t>(room)))
            return Status::failed(WALLET_OUT_OF_MEMORY, ENOMEM);
        long long got = entry.read_value(fd, have, room - have);
        if (got < 0) return Status::failed(WALLET_FILE_OPEN_FAILED);
        have += static_cast<uint64_t>(got);
        if (!progress.tell(have)) return Status::failed(WALLET_CANCELLED, 0);
        if (have < room) break;  // the end of the stream
    }
    entry.resize_value(static_cast<uint32_t>(have));  // shrinks: never fails
    return Status();
}

// How many entries hold this key: one, unless another writer (or plain
// adds) stored it more than once.
uint64_t count_key(const wallet_handle &handle, const void *key, uint32_t key_size) {
    uint64_t held = 0;
    Record r;
    scan(handle, r, [&](const Record &candidate) {
        held += candidate.key_size == key_size && std::memcmp(candidate.key, key, key_size) == 0;
        return false;
    });
    return held;
}

// What a regular file holds past the descriptor's offset: the total a
// stream's progress is told against; 0 (not known) for anything else.
uint64_t bytes_left_in(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at >= 0 && info.st_size > at ? static_cast<uint64_t>(info.st_size - at) : 0;
}

// Removes the `held` entries of a key that a new entry of it, just added
// behind every old one, replaces: each removal takes the first, so none is
// left for a lookup to find before the new one.
void remove_replaced(wallet_handle &handle, const void *key, uint32_t key_size, uint64_t held) {
    for (; held != 0; --held) wallet_remove_entry(&handle, key, key_size);
}

// True when the first entry with this key holds exactly these bytes.
bool holds_value(const wallet_handle &handle, const void *key, uint32_t key_size,
                 const unsigned char *value, uint32_t size) {
    Record old;
    return find_key(handle, key, key_size, old) && old.value_size == size &&
           std::memcmp(old.value, value, size) == 0;
}

// Gives `record` a new key where it stands: what follows moves by the
// difference in size, and the entries keep their order. False, and nothing
// changed, when the region cannot grow.
bool rekey_record(wallet_handle &handle, const Record &record, const unsigned char *new_key,
                  uint32_t new_key_size) {
    const uint64_t value_at = record.offset + kRecordHeadSize + record.key_size;
    const uint64_t tail = handle.data_size - value_at;
    const uint64_t new_size = handle.data_size - record.key_size + new_key_size;
    if (new_size > SIZE_MAX || !handle.entries.reserve(new_size)) return false;
    const uint64_t span = kRecordHeadSize + new_key_size + tail;
    const uint64_t old_span = kRecordHeadSize + record.key_size + tail;
    unsigned char *head = handle.entries.writable(record.offset, std::max(span, old_span));
    std::memmove(head + kRecordHeadSize + new_key_size, head + kRecordHeadSize + record.key_size,
                 tail);
    store_u32(head, new_key_size);
    std::memcpy(head + kRecordHeadSize, new_key, new_key_size);
    handle.data_size = new_size;
    handle.entries.discard_from(new_size);
    // Keys and offsets after this one changed: the index is built again
    // when lookups have scanned enough to pay for it.
    handle.index.reset();
    handle.modified = true;
    return true;
}

// A file item describes whatever entries hold its key: it goes with the
// last of them.
void forget_file_item(wallet_handle &handle, const void *key, uint32_t key_size) {
    if (handle.attributes.empty()) return;
    Record found;
    if (find_key(handle, key, key_size, found)) return;
    handle.attributes.remove(TreeItem::Kind::kFile,
                             std::string_view(static_cast<const char *>(key), key_size));
}

// A renamed entry keeps its item under the new key; an entry left with the
// old key keeps it too.
void carry_file_item(wallet_handle &handle, const void *key, uint32_t key_size, const void *new_key,
                     uint32_t new_key_size) {
    const std::string_view from(static_cast<const char *>(key), key_size);
    const std::string_view to(static_cast<const char *>(new_key), new_key_size);
    const TreeItem *item = handle.attributes.find(TreeItem::Kind::kFile, from);
    if (item == nullptr) return;
    Record found;
    if (!find_key(handle, key, key_size, found)) return handle.attributes.rename_file(from, to);
    TreeItem copy = *item;
    copy.name = std::string(to);
    handle.attributes.set(std::move(copy));
}

}  // namespace

void rebuild_key_index(const wallet_handle &handle) noexcept {
    try {
        // The stored count sizes the table; a damaged one cannot make it
        // larger than the records the data could hold.
        handle.index.start(std::min(handle.entry_count, handle.data_size / kRecordHeadSize));
        Record r;
        for (uint64_t offset = 0; record_at(handle, offset, r); offset += r.length)
            handle.index.append(KeyIndex::hash(r.key, r.key_size), offset, r.length);
    } catch (...) {
        handle.index.reset();
    }
}

bool records_fill_data(const wallet_handle &handle) noexcept {
    Record r;
    uint64_t offset = 0, count = 0;
    for (; record_at(handle, offset, r); offset += r.length) ++count;
    return offset == handle.data_size && count == handle.entry_count;
}

Status PendingEntry::begin(const void *key, uint32_t key_size, uint32_t value_size) {
    if (!records_form_chain(handle_)) return Status::failed(WALLET_DECRYPT_FAILED, 0);
    uint64_t length = kRecordHeadSize + key_size + static_cast<uint64_t>(value_size);
    uint64_t needed = handle_.data_size + length;
    if (needed < length || needed > SIZE_MAX) return Status::failed(WALLET_OUT_OF_MEMORY, ENOMEM);
    old_base_ = reinterpret_cast<uintptr_t>(handle_.entries.data());
    if (!handle_.entries.reserve(needed)) return Status::failed(WALLET_OUT_OF_MEMORY, ENOMEM);
    head_and_key_ = kRecordHeadSize + key_size;
    record_length_ = length;
    unsigned char *record = handle_.entries.writable(handle_.data_size, head_and_key_);
    store_u32(record, key_size);
    store_u32(record + kValueSizeAt, value_size);
    std::memcpy(record + kRecordHeadSize, relocated(key), key_size);
    return Status();
}

unsigned char *PendingEntry::value(uint64_t offset, size_t length) {
    return handle_.entries.writable(handle_.data_size + head_and_key_ + offset, length);
}

const void *PendingEntry::relocated(const void *bytes) const {
    // A key or value may be a view into this very region, which reserve()
    // may just have moved; such a pointer is carried over to the new place.
    auto address = reinterpret_cast<uintptr_t>(bytes);
    if (old_base_ == 0 || address < old_base_ || address - old_base_ >= handle_.data_size)
        return bytes;
    return handle_.entries.data() + (address - old_base_);
}

long long PendingEntry::read_value(int fd, uint64_t offset, size_t length) {
    return handle_.entries.read_from(fd, handle_.data_size + head_and_key_ + offset, length);
}

bool PendingEntry::resize_value(uint32_t value_size) {
    uint64_t length = head_and_key_ + value_size;
    if (!handle_.entries.reserve(handle_.data_size + length)) return false;
    store_u32(handle_.entries.writable(handle_.data_size, kRecordHeadSize) + kValueSizeAt,
              value_size);
    record_length_ = length;
    return true;
}

void PendingEntry::commit() {
    uint64_t offset = handle_.data_size;
    if (handle_.index.chain_known(offset)) {
        const unsigned char *record = handle_.entries.data() + offset;
        try {
            handle_.index.append(KeyIndex::hash(record + kRecordHeadSize, load_u32(record)), offset,
                                 record_length_);
        } catch (...) {
            handle_.index.reset();  // lookups scan until it is built again
        }
    }
    handle_.data_size += record_length_;
    handle_.entry_count += 1;
    handle_.modified = true;
    committed_ = true;
}

PendingEntry::~PendingEntry() {
    if (!committed_) handle_.entries.discard_from(handle_.data_size);
}

}  // namespace kuvo

using namespace kuvo;

extern "C" {

int wallet_add_entry(wallet_handle *handle, const void *key, uint32_t key_size, const void *value,
                     uint32_t value_size) {
    return wallet_add_entry_ex(handle, key, key_size, value, value_size, nullptr);
}

int wallet_add_entry_ex(wallet_handle *handle, const void *key, uint32_t key_size,
                        const void *value, uint32_t value_size, const wallet_options *options) {
    CallOptions taken;
    if (handle == nullptr || key == nullptr || key_size == 0 ||
        !read_options(options, WALLET_REPLACE | WALLET_PATH_KEY, taken) ||
        ((taken.flags & WALLET_PATH_KEY) && !wallet_is_path_key(key, key_size)))
        return WALLET_INVALID_ARGUMENT;
    if (value == nullptr) value_size = 0;
    return guarded([&] {
        // The key may be a view into this very region, which moves as it
        // grows and as old entries go: it is copied first, and wiped with
        // the copy.
        WipedBuffer name(key_size);
        std::memcpy(name.data(), key, key_size);
        const uint64_t held = (taken.flags & WALLET_REPLACE)
                                  ? count_key(*handle, name.data(), key_size)
                                  : 0;
        PendingEntry entry(*handle);
        Status begun = entry.begin(name.data(), key_size, value_size);
        if (!begun.ok()) return begun;
        if (value_size != 0)
            std::memcpy(entry.value(0, value_size), entry.relocated(value), value_size);
        entry.commit();
        remove_replaced(*handle, name.data(), key_size, held);
        return Status();
    });
}

int wallet_add_entry_from_fd(wallet_handle *handle, const void *key, uint32_t key_size, int fd,
                             uint32_t value_size) {
    if (handle == nullptr || key == nullptr || key_size == 0) return WALLET_INVALID_ARGUMENT;
    return guarded([&] {
        // Part of the wallet only once every byte has arrived.
        PendingEntry entry(*handle);
        Status begun = entry.begin(key, key_size, value_size);
        if (!begun.ok()) return begun;
        auto place = [&entry](uint64_t offset, size_t length) {
            return entry.value(offset, length);
        };
        ProgressTeller progress(handle->progress, value_size);
        auto arrived = [&progress](uint64_t done) { progress.tell(done); };
        if (!read_value_from(fd, value_size, kIoRun, place, arrived))
            return Status::failed(WALLET_FILE_OPEN_FAILED);
        // A cancel is heard at the end: the value is read all the same.
        if (progress.cancelled()) return Status::failed(WALLET_CANCELLED, 0);
        entry.commit();
        return Status();
    });
}

int wallet_add_entry_from_stream(wallet_handle *handle, const void *key, uint32_t key_size, int fd,
                                 unsigned flags, int *changed_out) {
    if (handle == nullptr || key == nullptr || key_size == 0 ||
        (flags & ~(WALLET_REPLACE | WALLET_PATH_KEY)) != 0 ||
        ((flags & WALLET_PATH_KEY) && !wallet_is_path_key(key, key_size)))
        return WALLET_INVALID_ARGUMENT;
    if (changed_out != nullptr) *changed_out = 0;
    return guarded([&] {
        // The key may be a view into this very region, which moves as it
        // grows and as old entries go: it is copied first, and wiped with
        // the copy.
        WipedBuffer name(key_size);
        std::memcpy(name.data(), key, key_size);
        PendingEntry entry(*handle);
        Status status = entry.begin(name.data(), key_size, 0);
        ProgressTeller progress(handle->progress, bytes_left_in(fd));
        if (status.ok()) status = read_to_end(fd, entry, progress);
        if (!status.ok()) return status;
        uint32_t size = entry.value_size();
        uint64_t held = 0;
        if (flags & WALLET_REPLACE) {
            held = count_key(*handle, name.data(), key_size);
            if (held == 1 &&
                holds_value(*handle, name.data(), key_size, entry.value(0, size), size))
                return Status();  // the same bytes: nothing changes
        }
        entry.commit();
        remove_replaced(*handle, name.data(), key_size, held);
        if (changed_out != nullptr) *changed_out = 1;
        return Status();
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
        uint64_t tail = handle->data_size - found.offset - found.length;
        unsigned char *moved = handle->entries.writable(found.offset, found.length + tail);
        std::memmove(moved, moved + found.length, tail);
        handle->data_size -= found.length;
        handle->entries.discard_from(handle->data_size);
        if (handle->entry_count != 0) handle->entry_count -= 1;
    }
    // The records after the removed one moved: the index is built again
    // when lookups have scanned enough to pay for it.
    handle->index.reset();
    handle->modified = true;
    return guarded([&] {
        forget_file_item(*handle, key, key_size);
        return Status();
    });
}

int wallet_rename_entry(wallet_handle *handle, const void *key, uint32_t key_size,
                        const void *new_key, uint32_t new_key_size, int *renamed_out) {
    if (handle == nullptr || key == nullptr || new_key == nullptr || new_key_size == 0)
        return WALLET_INVALID_ARGUMENT;
    if (renamed_out != nullptr) *renamed_out = 0;
    return guarded([&] {
        Record found;
        if (handle->data_size == 0 || !find_key(*handle, key, key_size, found)) return Status();
        if (!records_form_chain(*handle)) return Status::failed(WALLET_DECRYPT_FAILED, 0);
        // The new key may be a view into this very region, which may move
        // as it grows: it is copied first, and wiped with the copy.
        WipedBuffer name(new_key_size);
        std::memcpy(name.data(), new_key, new_key_size);
        if (!rekey_record(*handle, found, name.data(), new_key_size))
            return Status::failed(WALLET_OUT_OF_MEMORY, ENOMEM);
        carry_file_item(*handle, key, key_size, name.data(), new_key_size);
        if (renamed_out != nullptr) *renamed_out = 1;
        return Status();
    });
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
    if (!bytes_usable(value, value_size)) return 0;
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
