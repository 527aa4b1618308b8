// Where each key's records start in the entry region, looked up by a hash
// of the key, so that finding a key does not walk every record. It holds no
// key bytes: candidates are confirmed against the records themselves.
//
// One flat table of slots (open addressing, linear probing), so that an
// index of a million entries is built with one allocation, touches one
// slot per record and is given back at once: a node per entry, as a
// standard hash map keeps them, made building and freeing the index of a
// wallet of a million entries a fifth of an --add into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kuvo {

class KeyIndex {
public:
    static uint64_t hash(const void *key, uint32_t key_size) {
        return std::hash<std::string_view>{}(
            std::string_view(static_cast<const char *>(key), key_size));
    }

    // The records are known to lie on one unbroken chain from offset 0 to
    // the end of the data: an entry appended there can be found again.
    bool chain_known(uint64_t data_size) const { return chain_valid_ && chain_end_ == data_size; }
    // Lookups may use the table only while it holds every record of that
    // chain; a damaged region is left to the full scan.
    bool usable(uint64_t data_size) const { return built_ && chain_known(data_size); }

    // Forgets the table and what is known of the chain.
    void reset() {
        std::vector<Slot>().swap(slots_);
        count_ = 0;
        built_ = chain_valid_ = false;
        chain_end_ = 0;
        scanned_ = 0;
    }
    // A scan from the first record walked the chain to `end`, where the
    // data ends.
    void chain_walked(uint64_t end) {
        if (built_) return;
        chain_valid_ = true;
        chain_end_ = end;
    }
    // Building the table costs about what one scan of every record does, so
    // it is built only once lookups have scanned that many since it was last
    // dropped: a single lookup (all that one command of the program makes)
    // never pays for it, and many lookups pay for it once.
    void scanned(uint64_t records) { scanned_ += records; }
    bool worth_building(uint64_t records) const { return !built_ && scanned_ >= records; }
    // Starts an empty table with room for `expected` records without
    // growing (a hint: more still fit); may throw bad_alloc.
    void start(uint64_t expected = 0) {
        reset();
        size_t capacity = kMinimumCapacity;
        while (capacity / 2 < expected && capacity < kLargestCapacity) capacity *= 2;
        slots_.resize(capacity);
        built_ = chain_valid_ = true;
    }
    // Records the record at `offset` of `length` bytes, which extends the
    // chain (chain_known(offset)); may throw bad_alloc (the index is then as
    // it was).
    void append(uint64_t key_hash, uint64_t offset, uint64_t length) {
        if (built_) {
            if ((count_ + 1) * 4 > slots_.size() * 3) grow();
            place(Slot{key_hash, offset + 1});
            ++count_;
        }
        chain_end_ = offset + length;
    }
    // Calls matches(offset) for each candidate; the first (lowest) offset
    // that matches wins, as in a scan from the start.
    template <class Matches>
    bool first(uint64_t key_hash, Matches matches, uint64_t &offset_out) const {
        if (slots_.empty()) return false;
        bool found = false;
        const size_t mask = slots_.size() - 1;
        for (size_t at = key_hash & mask; slots_[at].occupied(); at = (at + 1) & mask) {
            const Slot &slot = slots_[at];
            if (slot.key_hash != key_hash) continue;
            uint64_t offset = slot.offset_plus_one - 1;
            if ((!found || offset < offset_out) && matches(offset)) {
                offset_out = offset;
                found = true;
            }
        }
        return found;
    }

private:
    struct Slot {
        uint64_t key_hash = 0;
        uint64_t offset_plus_one = 0;  // 0: a free slot
        bool occupied() const { return offset_plus_one != 0; }
    };
    // A power of two, so that a hash picks its slot with a mask; never more
    // than three quarters full, so that an empty slot ends every probe.
    static constexpr size_t kMinimumCapacity = 16;
    static constexpr size_t kLargestCapacity = size_t{1} << (sizeof(size_t) * 8 - 2);

    void place(const Slot &slot) {
        const size_t mask = slots_.size() - 1;
        size_t at = slot.key_hash & mask;
        while (slots_[at].occupied()) at = (at + 1) & mask;
        slots_[at] = slot;
    }
    void grow() {
        std::vector<Slot> old(slots_.empty() ? kMinimumCapacity : slots_.size() * 2);
        old.swap(slots_);
        for (const Slot &slot : old)
            if (slot.occupied()) place(slot);
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
    uint64_t chain_end_ = 0;
    uint64_t scanned_ = 0;  // records scanned since the table was dropped
    bool chain_valid_ = false;
    bool built_ = false;
};

}  // namespace kuvo
