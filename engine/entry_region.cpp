#include "entry_region.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>

#include "coding.hpp"
#include "posix_file.hpp"
#include "secure_memory.hpp"

namespace kuvo {
namespace {

constexpr size_t kPageSize = 4096;

// Capacities are whole pages (so whole multiples of the body alignment:
// the zeros a save pads the records with always fit without growing).
// Saturates rather than wrapping.
size_t round_to_pages(size_t size) {
    size_t rounded = (size + kPageSize - 1) / kPageSize * kPageSize;
    return rounded < size ? size : rounded;
}

void *map_anonymous(size_t capacity) {
    void *bytes = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                         0);
    return bytes == MAP_FAILED ? nullptr : bytes;
}

// Plaintext has no place in a core dump. The region takes no huge pages:
// where the host takes back memory freed a while ago in 2 MiB blocks (free
// page reporting, as cloud guests and laptops do), the first touch of such
// a block costs many times that of small pages that were never given back.
// A 1 KiB --add into a 256 MiB wallet, 3.5 s after the last command, took
// 1.0 to 1.4 s with huge pages and 0.5 to 0.6 s without; back to back the
// two are alike.
void advise(void *bytes, size_t capacity) { ::madvise(bytes, capacity, MADV_DONTDUMP); }

// ThreadSanitizer does not follow pages that mremap moves: memory a thread
// mapped later at the old addresses would look shared with the first. Its
// builds grow by a fresh mapping and a copy, the old one wiped and unmapped.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPagesCanMove = false;
#else
constexpr bool kPagesCanMove = true;
#endif

}  // namespace

bool EntryRegion::map(size_t capacity) {
    void *bytes = map_anonymous(capacity);
    if (bytes == nullptr) return false;
    advise(bytes, capacity);
    bytes_ = static_cast<unsigned char *>(bytes);
    capacity_ = capacity;
    return true;
}

bool EntryRegion::reserve(size_t needed) {
    static_assert(kPageSize % kBodyAlignment == 0, "whole pages hold whole padded bodies");
    if (needed <= capacity_ && bytes_ != nullptr) return true;
    // Grow by half again so that many small adds cost linear time overall.
    size_t grown = capacity_ + capacity_ / 2;
    size_t wanted = round_to_pages(needed > grown ? needed : grown);
    if (wanted == 0) wanted = kPageSize;
    if (bytes_ == nullptr) return map(wanted) || map(round_to_pages(needed));
    if (!kPagesCanMove) return grow_by_copying(wanted) || grow_by_copying(round_to_pages(needed));
    for (size_t target : {wanted, round_to_pages(needed)}) {
        // The pages move to their new place: nothing is copied, and nothing
        // of the records stays at the old addresses.
        void *moved = ::mremap(bytes_, capacity_, target, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) continue;
        advise(moved, target);
        bytes_ = static_cast<unsigned char *>(moved);
        capacity_ = target;
        return true;
    }
    return false;
}

bool EntryRegion::grow_by_copying(size_t capacity) {
    void *fresh = map_anonymous(capacity);
    if (fresh == nullptr) return false;
    advise(fresh, capacity);
    std::memcpy(fresh, bytes_, written_);
    size_t written = written_, encrypted = encrypted_;
    release();
    bytes_ = static_cast<unsigned char *>(fresh);
    capacity_ = capacity;
    written_ = written;
    encrypted_ = encrypted;
    return true;
}

bool EntryRegion::allocate(size_t capacity) {
    release();
    return map(round_to_pages(capacity == 0 ? 1 : capacity));
}

unsigned char *EntryRegion::writable(size_t offset, size_t length) {
    size_t end = offset + length;
    if (end > written_) written_ = end;
    return bytes_ + offset;
}

long long EntryRegion::read_from(int fd, size_t offset, size_t length) {
    bool failed;
    size_t got = read_up_to(fd, bytes_ + offset, length, failed);
    if (got != 0) writable(offset, got);
    return failed ? -1 : static_cast<long long>(got);
}

void EntryRegion::discard_from(size_t end) {
    if (end >= written_) return;
    wipe(bytes_ + end, written_ - end);
    written_ = end;
    if (encrypted_ > end) encrypted_ = end;
}

void EntryRegion::release() {
    if (bytes_ == nullptr) return;
    if (written_ > encrypted_) wipe(bytes_ + encrypted_, written_ - encrypted_);
    ::munmap(bytes_, capacity_);
    bytes_ = nullptr;
    capacity_ = written_ = encrypted_ = 0;
}

}  // namespace kuvo
