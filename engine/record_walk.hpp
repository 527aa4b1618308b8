// The records of a wallet file's body walked where they lie on disk,
// without reading the body into memory: each record's head (and whatever
// of its key is asked for) is decrypted from the blocks that hold it, a
// CBC block needing only the ciphertext block before it; a value is jumped
// over unread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coding.hpp"
#include "opened_source.hpp"
#include "secure_memory.hpp"
#include "status.hpp"

namespace kuvo {

// Plaintext of a body on disk, decrypted a window at a time wherever it is
// asked for. A window that continues the last one is twice as long (up to
// kWindow), so that walking many small records reads and decrypts each
// stretch once in long reads; a jump (over a large value) starts again
// from a few blocks, so that a record far from the last costs only those.
class BodyWindow {
public:
    static constexpr size_t kWindow = size_t{64} << 10;
    static constexpr size_t kFirstWindow = size_t{4} << 10;
    explicit BodyWindow(const OpenedSource &source) : source_(source), bytes_(kWindow) {}

    // The plaintext of the body's bytes [offset, offset + length), with
    // length at most kWindow / 2; null (errno set) if they could not be
    // read. Valid until the next call.
    const unsigned char *at(uint64_t offset, size_t length);
    // Whether the body's bytes from `offset` on are `size` bytes of `key`;
    // `failed` set when they could not be read.
    bool holds(uint64_t offset, const unsigned char *key, uint64_t size, bool &failed);
    // Whether the body's bytes [offset, offset + size) hold `byte`;
    // `failed` set when they could not be read.
    bool contains(uint64_t offset, uint64_t size, unsigned char byte, bool &failed);
    // Copies the plaintext of [offset, offset + size) to `out`; false (errno
    // set) if it could not be read.
    bool copy(uint64_t offset, uint64_t size, unsigned char *out);

private:
    bool load(uint64_t begin, size_t length);

    const OpenedSource &source_;
    WipedBuffer bytes_;  // the window's plaintext
    uint64_t begin_ = 0, end_ = 0;
    size_t next_length_ = kFirstWindow;
};

// One record as the walk finds it: where it starts in the body, and the
// sizes its head gives.
struct WalkedRecord {
    uint64_t offset;
    uint32_t key_size;
    uint32_t value_size;
    uint64_t key_at() const { return offset + 8; }
    uint64_t value_at() const { return key_at() + key_size; }
};

// Walks every record head of the body in order, as an opening checks them,
// calling visit(record) (a Status; a failure ends the walk with it). The
// records must fill the data exactly and number the header's entry count,
// or the file is damaged: WALLET_DECRYPT_FAILED, found before the records
// end or after the last one was visited. A read that failed is
// WALLET_FILE_OPEN_FAILED (errno set).
template <class Visit>
Status walk_records(const OpenedSource &source, BodyWindow &window, Visit visit) {
    constexpr size_t kHead = 8;  // key size and value size, 4 bytes each
    const uint64_t size = source.header.data_size();
    uint64_t offset = 0, count = 0;
    for (; offset < size; ++count) {
        if (size - offset < kHead) return Status::failed(WALLET_DECRYPT_FAILED, 0);
        const unsigned char *head = window.at(offset, kHead);
        if (head == nullptr) return Status::failed(WALLET_FILE_OPEN_FAILED);
        WalkedRecord record{offset, load_u32(head), load_u32(head + 4)};
        uint64_t length = kHead + record.key_size + static_cast<uint64_t>(record.value_size);
        if (length > size - offset) return Status::failed(WALLET_DECRYPT_FAILED, 0);
        Status visited = visit(record);
        if (!visited.ok()) return visited;
        offset += length;
    }
    if (count != source.header.entry_count()) return Status::failed(WALLET_DECRYPT_FAILED, 0);
    return Status();
}

}  // namespace kuvo
