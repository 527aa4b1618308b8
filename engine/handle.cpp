#include "handle.hpp"

#include <cstdlib>
#include <cstring>

#include "coding.hpp"

namespace kuvo {

bool EntryRegion::reserve(size_t needed, size_t used) {
    if (needed <= capacity_ && bytes_ != nullptr) return true;
    // Grow by half again so that many small adds cost linear time overall.
    // Capacities are whole multiples of the body alignment, so the zeros a
    // save pads the records with always fit without growing a large region
    // once more.
    size_t grown = capacity_ + capacity_ / 2;
    size_t target = round_up_to_body_alignment(needed > grown ? needed : grown);
    auto *fresh = static_cast<unsigned char *>(std::malloc(target == 0 ? 1 : target));
    if (fresh == nullptr && target > needed) {
        target = round_up_to_body_alignment(needed);
        fresh = static_cast<unsigned char *>(std::malloc(target == 0 ? 1 : target));
    }
    if (fresh == nullptr) return false;
    if (used != 0) std::memcpy(fresh, bytes_, used);
    release();
    bytes_ = fresh;
    capacity_ = target;
    return true;
}

void EntryRegion::adopt(unsigned char *bytes, size_t capacity) {
    release();
    bytes_ = bytes;
    capacity_ = capacity;
}

void EntryRegion::release() {
    if (bytes_ == nullptr) return;
    wipe(bytes_, capacity_);
    std::free(bytes_);
    bytes_ = nullptr;
    capacity_ = 0;
}

int release_wallet(int status, wallet_handle **handle_slot, Cipher *cipher) {
    std::unique_ptr<wallet_handle> handle(*handle_slot);
    *handle_slot = nullptr;
    if (cipher != nullptr) cipher->close();
    handle->entries.release();
    return status;  // the key is wiped by its own destructor
}

int abandon_open(int status, std::unique_ptr<wallet_handle> handle, Cipher *cipher,
                 FileDescriptor *descriptor) {
    if (cipher != nullptr) cipher->close();
    if (descriptor != nullptr) descriptor->close();
    handle.reset();
    return status;
}

}  // namespace kuvo
