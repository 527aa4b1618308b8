/*
 * Keeps file, folder and link records in a sorted map and turns them into one aligned block of
 * bytes and back. Encoding walks the map, so the order of the keys is the order of the bytes.
 * Reading goes through read_tree_items, which pulls bytes from a callback, checks them and passes
 * items on one by one; decode() runs it over memory and collects the items into a map. The map and
 * the cursor of at() belong together: whatever changes the map must forget the cursor.
 */
#include "tree_attributes.hpp"

#include <cstring>

#include "coding.hpp"
#include "secure_memory.hpp"

namespace kuvo {
namespace {

constexpr size_t kMarkerSize = sizeof kAttributeMarker - 1;
constexpr uint32_t kMostNanoseconds = 999999999;

// clear() alone only sets the length to zero and leaves the characters in the buffer, so they are
// overwritten first.
void wipe_string(std::string &text) {
    wipe(text.data(), text.size());
    text.clear();
}

size_t item_size(const TreeItem &item) {
    return kAttributeItemHeadSize + item.name.size() + item.target.size();
}

unsigned char *encode_item(const TreeItem &item, unsigned char *out) {
    // Bytes 1 to 3 of the head stay zero; read_item refuses an item where they are not.
    std::memset(out, 0, kAttributeItemHeadSize);
    out[0] = static_cast<unsigned char>(item.kind);
    store_u32(out + 4, item.mode);
    // Times before 1970 survive the unsigned cast: -1 is stored as eight 0xFF bytes and read_item
    // casts it back to -1.
    store_le(out + 8, static_cast<uint64_t>(item.seconds), 8);
    store_u32(out + 16, item.nanoseconds);
    store_u32(out + 20, static_cast<uint32_t>(item.name.size()));
    store_u32(out + 24, static_cast<uint32_t>(item.target.size()));
    out += kAttributeItemHeadSize;
    std::memcpy(out, item.name.data(), item.name.size());
    out += item.name.size();
    std::memcpy(out, item.target.data(), item.target.size());
    return out + item.target.size();
}

// Damage: a block a writer would not have written.
Status damaged() { return Status::failed(WALLET_DECRYPT_FAILED, 0); }

// One item from the block's next bytes, `left` of the item bytes still
// unread: its head, then its name and target, checked as a writer writes
// them. `length` is set to the bytes it took.
Status read_item(const BlockBytes &next, uint64_t left, TreeItem &item, uint64_t &length) {
    wipe_string(item.name);  // the last item's, before its bytes are reused
    wipe_string(item.target);
    unsigned char head[kAttributeItemHeadSize];
    if (left < kAttributeItemHeadSize) return damaged();
    Status status = next(head, sizeof head);
    if (!status.ok()) return status;
    if (head[1] != 0 || head[2] != 0 || head[3] != 0) return damaged();
    const uint64_t name_size = load_u32(head + 20), target_size = load_u32(head + 24);
    // The head check above keeps this subtraction from wrapping, and the 64-bit sizes keep the sum
    // from doing so. With 40 bytes left, 12 remain after the head, so a name of 8 and a target of
    // 5 are refused before anything is resized.
    if (name_size + target_size > left - kAttributeItemHeadSize) return damaged();
    // An unknown kind byte gets through the cast and is refused by valid() at the end.
    item.kind = static_cast<TreeItem::Kind>(head[0]);
    item.mode = load_u32(head + 4);
    item.seconds = static_cast<int64_t>(load_le(head + 8, 8));
    item.nanoseconds = load_u32(head + 16);
    item.name.resize(name_size);
    item.target.resize(target_size);
    status = next(reinterpret_cast<unsigned char *>(item.name.data()), name_size);
    if (status.ok())
        status = next(reinterpret_cast<unsigned char *>(item.target.data()), target_size);
    if (!status.ok()) return status;
    length = kAttributeItemHeadSize + name_size + target_size;
    return TreeAttributes::valid(item) ? Status() : damaged();
}

// The zeros after the items, `size` bytes (fewer than 32).
Status read_padding(const BlockBytes &next, uint64_t size) {
    // The buffer suffices because read_tree_items has already checked that the block's size is its
    // used bytes rounded up to the alignment.
    unsigned char padding[kBodyAlignment];
    Status status = next(padding, static_cast<size_t>(size));
    if (!status.ok()) return status;
    for (uint64_t at = 0; at < size; ++at)
        if (padding[at] != 0) return damaged();
    return Status();
}

// An item stays in one place while it is read and handed on, and goes
// wiped: its name and target may be a tree's secrets too.
struct WipedItem {
    TreeItem item;
    ~WipedItem() {
        wipe_string(item.name);
        wipe_string(item.target);
    }
};

}  // namespace

TreeAttributes &TreeAttributes::operator=(TreeAttributes &&other) noexcept {
    // Wipes the names and targets held so far, which replacing the map would not do.
    clear();
    items_ = std::move(other.items_);
    other.forget_cursor();
    return *this;
}

bool TreeAttributes::valid(const TreeItem &item) {
    using Kind = TreeItem::Kind;
    if (item.name.empty() || item.name.size() > UINT32_MAX || item.target.size() > UINT32_MAX ||
        item.nanoseconds > kMostNanoseconds)
        return false;
    switch (item.kind) {
        case Kind::kFile:
        case Kind::kFolder: return item.mode <= 0777 && item.target.empty();
        case Kind::kLink: return item.mode == 0 && !item.target.empty();
    }
    // Reached for a number that is no Kind, which read_item can produce from a damaged block.
    return false;
}

void TreeAttributes::set(TreeItem item) {
    // A new item that sorts before the cursor would shift its index: an iterator remembered as
    // index 2 would then stand at 3.
    forget_cursor();
    Key key{item.kind, item.name};
    auto [at, added] = items_.try_emplace(std::move(key));
    if (!added) {
        wipe_string(at->second.name);
        wipe_string(at->second.target);
    }
    at->second = std::move(item);
}

const TreeItem *TreeAttributes::find(TreeItem::Kind kind, std::string_view name) const {
    auto at = items_.find(Key{kind, std::string(name)});
    return at == items_.end() ? nullptr : &at->second;
}

bool TreeAttributes::remove(TreeItem::Kind kind, std::string_view name) {
    auto at = items_.find(Key{kind, std::string(name)});
    if (at == items_.end()) return false;
    // Erasing the item the cursor stands on would leave an invalid iterator behind.
    forget_cursor();
    Key key = at->first;
    wipe_string(at->second.name);
    wipe_string(at->second.target);
    items_.erase(at);
    wipe_string(key.second);
    return true;
}

void TreeAttributes::rename_file(std::string_view from, std::string_view to) {
    const TreeItem *held = find(TreeItem::Kind::kFile, from);
    if (held == nullptr || from == to) return;
    // Copied because remove() wipes and erases the item that `held` points to.
    TreeItem moved = *held;
    remove(TreeItem::Kind::kFile, from);
    moved.name = std::string(to);
    set(std::move(moved));
}

const TreeItem *TreeAttributes::at(size_t index) const {
    if (index >= items_.size()) return nullptr;
    // The cursor only moves forward: asking for 3 and then 4 takes one step, while asking for 2
    // after that starts again from the first item.
    if (cursor_index_ == SIZE_MAX || index < cursor_index_) {
        cursor_ = items_.begin();
        cursor_index_ = 0;
    }
    std::advance(cursor_, static_cast<std::ptrdiff_t>(index - cursor_index_));
    cursor_index_ = index;
    return &cursor_->second;
}

void TreeAttributes::clear() {
    for (auto &[key, item] : items_) {
        // Map keys are const, hence the cast. Wiping them breaks the map's order, so nothing may
        // look anything up before items_.clear() below.
        wipe_string(const_cast<std::string &>(key.second));
        wipe_string(item.name);
        wipe_string(item.target);
    }
    items_.clear();
    forget_cursor();
}

size_t TreeAttributes::encoded_size() const {
    if (items_.empty()) return 0;
    size_t bytes = kAttributeHeadSize;
    for (const auto &[key, item] : items_) bytes += item_size(item);
    // One file with a 5-byte name takes 32 + 28 + 5 = 65 bytes, rounded up to 96.
    return static_cast<size_t>(round_up_to_body_alignment(bytes));
}

void TreeAttributes::encode(unsigned char *out) const {
    const size_t size = encoded_size();
    if (size == 0) return;
    // Zeroes the padding too, which read_padding insists on.
    std::memset(out, 0, size);
    std::memcpy(out, kAttributeMarker, kMarkerSize);
    size_t item_bytes = 0;
    for (const auto &[key, item] : items_) item_bytes += item_size(item);
    store_le(out + 16, items_.size(), 8);
    store_le(out + 24, item_bytes, 8);
    unsigned char *at = out + kAttributeHeadSize;
    for (const auto &[key, item] : items_) at = encode_item(item, at);
}

Status read_tree_items(uint64_t size, const BlockBytes &next, const ItemVisit &visit) {
    unsigned char head[kAttributeHeadSize];
    if (size < kAttributeHeadSize) return damaged();
    Status status = next(head, sizeof head);
    if (!status.ok()) return status;
    const uint64_t count = load_le(head + 16, 8), item_bytes = load_le(head + 24, 8);
    // item_bytes is bounded before it is added to, so the sum cannot wrap. In a block of 96 bytes,
    // 33 item bytes fit (65 rounds up to 96) but 32 do not (64 stays 64).
    if (std::memcmp(head, kAttributeMarker, kMarkerSize) != 0 ||
        item_bytes > size - kAttributeHeadSize ||
        round_up_to_body_alignment(kAttributeHeadSize + item_bytes) != size)
        return damaged();
    WipedItem item, last;
    uint64_t read = 0;
    // A count set too high ends in read_item when the item bytes run out; one set too low is
    // caught after the loop by `read`.
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t length = 0;
        status = read_item(next, item_bytes - read, item.item, length);
        if (!status.ok()) return status;
        // Each kind and name once, in the order a writer puts them.
        if (i > 0 && !(TreeAttributes::Key{last.item.kind, last.item.name} <
                       TreeAttributes::Key{item.item.kind, item.item.name}))
            return damaged();
        read += length;
        status = visit(item.item);
        if (!status.ok()) return status;
        // Keeps this item for the next order check; the older one is wiped when read_item reuses
        // it.
        std::swap(item.item, last.item);
    }
    if (read != item_bytes) return damaged();
    return read_padding(next, size - kAttributeHeadSize - item_bytes);
}

bool TreeAttributes::decode(const unsigned char *bytes, size_t size, TreeAttributes &out) {
    size_t at = 0;
    // Needs no bounds check of its own: the head, the items and the padding that read_tree_items
    // asks for add up to at most `size`.
    auto next = [&](unsigned char *into, size_t length) {
        std::memcpy(into, bytes + at, length);
        at += length;
        return Status();
    };
    // Collected apart from `out`, which therefore keeps its old items when the block turns out
    // damaged.
    TreeAttributes read;
    if (!read_tree_items(size, next, [&](const TreeItem &item) {
             read.set(item);
             return Status();
         }).ok())
        return false;
    out = std::move(read);
    return true;
}

bool body_length_fits(uint16_t version, uint64_t padded_records, uint64_t body_length) {
    if (version != kTreeFormatVersion) return body_length == padded_records;
    // The first comparison keeps the subtraction from wrapping. With 64 bytes of records, a body
    // of 96 leaves just room for a block's head, and one of 80 is refused.
    return body_length >= padded_records && body_length - padded_records >= kAttributeHeadSize;
}

}  // namespace kuvo
