#include "tree_block_reading.hpp"

#include "coding.hpp"
#include "secure_memory.hpp"

namespace kuvo {

Status read_tree_block(const OpenedSource &source, TreeAttributes &out) {
    const uint64_t padded = round_up_to_body_alignment(source.header.data_size());
    const uint64_t size = source.layout.body_length - padded;
    if (size == 0) return Status();
    WipedBuffer block(static_cast<size_t>(size));
    BodyReader reader(source, padded);
    Status status = reader.read(block.data(), block.size());
    if (!status.ok()) return status;
    if (!TreeAttributes::decode(block.data(), block.size(), out))
        return Status::failed(WALLET_DECRYPT_FAILED, 0);
    return Status();
}

}  // namespace kuvo
