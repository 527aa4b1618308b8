// Where each key's records start in the entry region, looked up by a hash
// of the key, so that finding a key does not walk every record. It holds no
// key bytes: candidates are confirmed against the records themselves.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace kuvo {

class KeyIndex {
public:
    static uint64_t hash(const void *key, uint32_t key_size) {
        return std::hash<std::string_view>{}(
            std::string_view(static_cast<const char *>(key), key_size));
    }

    // Usable only while every record lies on one unbroken chain from offset
    // 0 to the end of the data; a damaged region is left to the full scan.
    bool usable(uint64_t data_size) const { return valid_ && chain_end_ == data_size; }

    void reset() {
        offsets_.clear();
        valid_ = false;
        chain_end_ = 0;
    }
    void start() {
        reset();
        valid_ = true;
    }
    // Records the record at `offset` of `length` bytes; may throw bad_alloc.
    void append(uint64_t key_hash, uint64_t offset, uint64_t length) {
        offsets_.emplace(key_hash, offset);
        chain_end_ = offset + length;
    }
    // Calls matches(offset) for each candidate; the first (lowest) offset
    // that matches wins, as in a scan from the start.
    template <class Matches>
    bool first(uint64_t key_hash, Matches matches, uint64_t &offset_out) const {
        bool found = false;
        auto [begin, end] = offsets_.equal_range(key_hash);
        for (auto it = begin; it != end; ++it)
            if ((!found || it->second < offset_out) && matches(it->second)) {
                offset_out = it->second;
                found = true;
            }
        return found;
    }

private:
    std::unordered_multimap<uint64_t, uint64_t> offsets_;
    uint64_t chain_end_ = 0;
    bool valid_ = false;
};

}  // namespace kuvo
