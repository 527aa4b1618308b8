#include "live_temporaries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

namespace kuvo {

// A place on the list. Its name is written only while the slot is
// kWriting, by the one thread that took it, and read by the handler only
// once it has claimed a kLive slot for itself: the two never meet, whatever
// thread the signal interrupts.
struct LiveTemporary::Slot {
    enum State { kFree, kWriting, kLive, kClaimed };
    std::atomic<int> state{kFree};
    int at = AT_FDCWD;
    std::string name;
    Slot *next_free = nullptr;  // under the list's lock
};

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the handler must never wait");

using Slot = LiveTemporary::Slot;

// Slots come in chunks that are never moved nor freed: the handler walks
// them without a lock while other threads take slots and give them back.
struct Chunk {
    static constexpr size_t kSlots = 64;
    Slot slots[kSlots];
    std::atomic<Chunk *> next{nullptr};
};

struct List {
    Chunk first;
    std::mutex lock;  // for taking and giving back; the handler takes none
    Chunk *last = &first;
    size_t taken_in_last = 0;
    Slot *free = nullptr;
};

// Made before main and never destroyed, so that a signal during the exit
// still finds it whole.
List &the_list = *new List;

// A slot of the caller's own (kWriting).
Slot *take_slot() {
    std::lock_guard<std::mutex> guard(the_list.lock);
    Slot *slot = the_list.free;
    if (slot != nullptr) {
        the_list.free = slot->next_free;
    } else {
        if (the_list.taken_in_last == Chunk::kSlots) {
            Chunk *chunk = new Chunk;
            the_list.last->next.store(chunk, std::memory_order_release);
            the_list.last = chunk;
            the_list.taken_in_last = 0;
        }
        slot = &the_list.last->slots[the_list.taken_in_last++];
    }
    slot->state.store(Slot::kWriting, std::memory_order_relaxed);
    return slot;
}

}  // namespace

void LiveTemporary::hold(int at, const std::string &name) {
    forget();
    std::string copy = name;  // whatever fails here has taken nothing yet
    Slot *slot = take_slot();
    slot->at = at;
    slot->name = std::move(copy);
    slot->state.store(Slot::kLive, std::memory_order_release);
    slot_ = slot;
}

void LiveTemporary::forget() {
    Slot *slot = std::exchange(slot_, nullptr);
    if (slot == nullptr) return;
    // A slot the handler claimed stays its own: the process is ending.
    int live = Slot::kLive;
    if (!slot->state.compare_exchange_strong(live, Slot::kFree)) return;
    std::lock_guard<std::mutex> guard(the_list.lock);
    slot->next_free = the_list.free;
    the_list.free = slot;
}

void remove_live_temporaries() {
    for (Chunk *chunk = &the_list.first; chunk != nullptr;
         chunk = chunk->next.load(std::memory_order_acquire)) {
        for (Slot &slot : chunk->slots) {
            int live = Slot::kLive;
            if (slot.state.compare_exchange_strong(live, Slot::kClaimed))
                ::unlinkat(slot.at, slot.name.c_str(), 0);
        }
    }
}

}  // namespace kuvo
