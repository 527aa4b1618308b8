#include "tree_block_reading.hpp"

#include <algorithm>
#include <cstring>

#include "coding.hpp"
#include "secure_memory.hpp"

namespace kuvo {
namespace {

// The block's plaintext handed out in whatever lengths its items need,
// decrypted a buffer at a time.
class BlockStream {
public:
    static constexpr size_t kBuffer = size_t{64} << 10;  // a multiple of the cipher's block

    BlockStream(const OpenedSource &source, uint64_t begin, uint64_t size)
        : reader_(source, begin), unread_(size), buffer_(kBuffer) {}

    Status next(unsigned char *into, size_t length) {
        while (length > 0) {
            if (at_ == filled_) {
                Status status = refill();
                if (!status.ok()) return status;
            }
            const size_t taken = std::min(length, filled_ - at_);
            std::memcpy(into, buffer_.data() + at_, taken);
            at_ += taken;
            into += taken;
            length -= taken;
        }
        return Status();
    }

private:
    // The decoder never asks past the block's end; if it did, the block
    // would not be one.
    Status refill() {
        if (unread_ == 0) return Status::failed(WALLET_DECRYPT_FAILED, 0);
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kBuffer, unread_));
        Status status = reader_.read(buffer_.data(), length);
        if (!status.ok()) return status;
        unread_ -= length;
        at_ = 0;
        filled_ = length;
        return Status();
    }

    BodyReader reader_;
    uint64_t unread_;
    WipedBuffer buffer_;
    size_t at_ = 0, filled_ = 0;
};

}  // namespace

Status walk_tree_block(const OpenedSource &source, const ItemVisit &visit) {
    const uint64_t padded = round_up_to_body_alignment(source.header.data_size());
    const uint64_t size = source.layout.body_length - padded;
    if (size == 0) return Status();
    BlockStream stream(source, padded, size);
    return read_tree_items(
        size, [&](unsigned char *into, size_t length) { return stream.next(into, length); }, visit);
}

Status read_tree_block(const OpenedSource &source, TreeAttributes &out) {
    TreeAttributes read;
    Status status = walk_tree_block(source, [&](const TreeItem &item) {
        read.set(item);
        return Status();
    });
    if (status.ok()) out = std::move(read);
    return status;
}

}  // namespace kuvo
