// The memory of an open wallet's entry records.
#pragma once

#include <cstddef>

namespace kuvo {

// The memory that holds an open wallet's entry records: an anonymous
// mapping that grows by moving its pages (mremap), so that no copy of the
// records is ever left behind. Its capacity may exceed the data size. Every
// byte that ever held plaintext is wiped before the memory is given back,
// and only those: never capacity that was not touched, nor bytes that a
// save has already turned into ciphertext. The region learns which bytes
// those are from how it is used: every byte written goes through
// writable(), so no caller has to remember to say what it wrote.
class EntryRegion {
public:
    EntryRegion() = default;
    EntryRegion(const EntryRegion &) = delete;
    EntryRegion &operator=(const EntryRegion &) = delete;
    ~EntryRegion() { release(); }

    const unsigned char *data() const { return bytes_; }
    size_t capacity() const { return capacity_; }
    bool present() const { return bytes_ != nullptr; }

    // Makes room for at least `needed` bytes, keeping what is there.
    // False if memory ran out (nothing changed).
    bool reserve(size_t needed);
    // Replaces the region with a fresh one of at least `capacity` bytes,
    // all to be written at once (a body being read). False if memory ran out.
    bool allocate(size_t capacity);
    // Where `length` bytes from `offset` may be written, all inside the
    // capacity; from now on they count as plaintext. The pointer is valid
    // until the region next grows.
    unsigned char *writable(size_t offset, size_t length);
    // Reads from `fd` into [offset, offset + length), inside the capacity,
    // until that is full or the stream ends; only the bytes that arrived
    // count as plaintext, so a short stream costs no more than it brought.
    // The count read, or -1 (errno set) on a read error.
    long long read_from(int fd, size_t offset, size_t length);
    // Bytes [0, end) hold ciphertext now, not plaintext (a save's progress).
    void mark_encrypted(size_t end) { encrypted_ = end > encrypted_ ? end : encrypted_; }
    // Wipes everything written from `end` on (what an abandoned entry or a
    // removed record left past the data): it no longer counts as written.
    void discard_from(size_t end);
    // Past the last byte that may hold plaintext.
    size_t written() const { return written_; }
    // Wipes what may hold plaintext and unmaps the region.
    void release();

private:
    bool map(size_t capacity);
    bool grow_by_copying(size_t capacity);

    unsigned char *bytes_ = nullptr;
    size_t capacity_ = 0;
    size_t written_ = 0;    // past the last byte that ever held plaintext
    size_t encrypted_ = 0;  // bytes from the start that hold ciphertext
};

}  // namespace kuvo
