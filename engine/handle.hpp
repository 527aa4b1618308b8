// The open-wallet record and the routines that end its life.
#pragma once

#include <kuvo/wallet.h>

#include <cstdint>
#include <memory>
#include <string>

#include "crypto.hpp"
#include "key_index.hpp"
#include "posix_file.hpp"
#include "secure_memory.hpp"

namespace kuvo {

// The heap buffer that holds an open wallet's entry records. Its capacity may
// exceed the data size; every byte that ever held a record is wiped before
// the memory is given back.
class EntryRegion {
public:
    EntryRegion() = default;
    EntryRegion(const EntryRegion &) = delete;
    EntryRegion &operator=(const EntryRegion &) = delete;
    ~EntryRegion() { release(); }

    unsigned char *data() { return bytes_; }
    const unsigned char *data() const { return bytes_; }
    size_t capacity() const { return capacity_; }
    bool present() const { return bytes_ != nullptr; }

    // Makes room for at least `needed` bytes, keeping the first `used`.
    // The old buffer is wiped before it is freed, so no copy of a secret
    // is left in freed memory. False if memory ran out (nothing changed).
    bool reserve(size_t needed, size_t used);
    // Takes ownership of a malloc'd buffer of `capacity` bytes.
    void adopt(unsigned char *bytes, size_t capacity);
    // Wipes the whole buffer (the records and whatever lies beyond them:
    // padding, a removed record's tail) and frees it.
    void release();

private:
    unsigned char *bytes_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace kuvo

struct wallet_handle {
    std::string application_name;
    std::string wallet_name;
    kuvo::WipedBytes<kuvo::kKeySize> key;
    unsigned char salt[kuvo::kSaltSize] = {};
    kuvo::EntryRegion entries;
    kuvo::KeyIndex index;  // follows every change of the entries
    uint64_t data_size = 0;
    uint64_t entry_count = 0;
    bool modified = false;
    // The wallet file as it was read, held open so that its inode cannot be
    // reused: a save goes ahead only while the name still leads to it.
    kuvo::FileDescriptor file;
    struct stat opened_as {};
};

namespace kuvo {

// Ends every wallet_close: nulls the caller's slot, closes the cipher, wipes
// the entry records and the key, frees the handle. Returns status.
int release_wallet(int status, wallet_handle **handle_slot, Cipher *cipher);

// Ends a failed open (and every header query) before a handle is given out.
// Returns status.
int abandon_open(int status, std::unique_ptr<wallet_handle> handle, Cipher *cipher,
                 FileDescriptor *descriptor);

}  // namespace kuvo
