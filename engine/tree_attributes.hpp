// What a wallet keeps of a folder tree beyond its files' bytes: each file's
// permission bits and modification time, every folder (an empty one too)
// with its own, and every symbolic link with its target as written. It
// travels in the wallet file as one block after the padded records, inside
// the encrypted stream (docs/file-format.md, "Tree attributes"); a wallet
// without any keeps the layout it always had.
//
// This file holds the block's model and its encoding alone: the save calls
// encode() for the bytes after the padded records, and every reader
// checks the body's length with body_length_fits() and, if it needs the
// items, decode()s the bytes after the records; nothing else of a save or
// a reading knows the block.
#pragma once

#include <kuvo/wallet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "status.hpp"

namespace kuvo {

// The block's first 16 bytes.
inline constexpr char kAttributeMarker[] = "kuvo_wallet_tree";
constexpr size_t kAttributeHeadSize = 32;  // marker, item count, item bytes
constexpr size_t kAttributeItemHeadSize = 28;
// The header version of a wallet that carries the block; one without says 200.
constexpr uint16_t kTreeFormatVersion = WALLET_TREE_FORMAT_VERSION;

struct TreeItem {
    enum class Kind : uint8_t { kFile = 1, kFolder = 2, kLink = 3 };
    Kind kind = Kind::kFile;
    // As a key is stored: for a file, exactly its entry's key; for a folder
    // or a link, its path the same way (kuvo_wallet-cli: the path and a NUL).
    std::string name;
    uint32_t mode = 0;  // permission bits, 0 to 0777; 0 for a link
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;  // below 1,000,000,000
    std::string target;        // a link's, as it was written; empty otherwise
};

// The items of one wallet, one per kind and name, in a fixed order (by
// kind, then by name's bytes), so that one set of items always encodes to
// the same bytes. Names and targets are wiped when they go.
class TreeAttributes {
public:
    using Key = std::pair<TreeItem::Kind, std::string>;

    TreeAttributes() = default;
    TreeAttributes(const TreeAttributes &) = delete;
    TreeAttributes &operator=(const TreeAttributes &) = delete;
    TreeAttributes(TreeAttributes &&other) noexcept : items_(std::move(other.items_)) {
        other.forget_cursor();
    }
    TreeAttributes &operator=(TreeAttributes &&other) noexcept;
    ~TreeAttributes() { clear(); }

    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    // Whether the item is one a wallet may hold (the checks of decoding).
    static bool valid(const TreeItem &item);
    // Sets the item of its kind and name, replacing one held already.
    void set(TreeItem item);
    const TreeItem *find(TreeItem::Kind kind, std::string_view name) const;
    // Whether one was there.
    bool remove(TreeItem::Kind kind, std::string_view name);
    // Gives the file item of `from` the name `to`, replacing one there.
    void rename_file(std::string_view from, std::string_view to);
    // The item at `index` in the block's order; null past the end.
    const TreeItem *at(size_t index) const;
    void clear();

    // The bytes of the block: a multiple of 32, or 0 when there are no items.
    size_t encoded_size() const;
    // Writes encoded_size() bytes.
    void encode(unsigned char *out) const;
    // Reads a block of exactly `size` bytes; false, and nothing read, for
    // anything a writer would not have written (a damaged wallet).
    static bool decode(const unsigned char *bytes, size_t size, TreeAttributes &out);

private:
    void forget_cursor() const { cursor_index_ = SIZE_MAX; }

    std::map<Key, TreeItem> items_;
    // Where at() was last asked, so that asking for each index in turn
    // walks the items once.
    mutable size_t cursor_index_ = SIZE_MAX;
    mutable std::map<Key, TreeItem>::const_iterator cursor_;
};

// The next `length` bytes of a block, in order, into `into`.
using BlockBytes = std::function<Status(unsigned char *into, size_t length)>;
// Told of one item of a block; a failure ends the reading with it.
using ItemVisit = std::function<Status(const TreeItem &item)>;

// Reads a block of `size` bytes from `next` one item at a time, checking
// everything decode() checks, and hands each item to `visit` in order; the
// item is valid during the call only. WALLET_DECRYPT_FAILED for a block a
// writer would not have written, found perhaps only after some items were
// handed on (a reader that must not hand on a part reads twice); a failure
// of `next` or `visit` as it is.
Status read_tree_items(uint64_t size, const BlockBytes &next, const ItemVisit &visit);

// The version a save writes into the header for these items.
inline uint16_t format_version_for(const TreeAttributes &attributes) {
    return attributes.empty() ? WALLET_FORMAT_VERSION : kTreeFormatVersion;
}

// Whether a header's version and a body's length agree: a version 201
// body is the padded records and then a block, anything else the padded
// records alone.
bool body_length_fits(uint16_t version, uint64_t padded_records, uint64_t body_length);

}  // namespace kuvo
