// The requests a caller has handed to a ring and not yet taken back: each
// holds a slot whose number is the tag its completion carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kuvo {

template <class Request, unsigned kSlots>
class InFlight {
public:
    bool full() const { return used_ == kSlots; }
    bool empty() const { return used_ == 0; }
    unsigned size() const { return used_; }

    // Claims a free slot for `request`; its number is the request's tag.
    // The caller makes sure one is free (!full()).
    unsigned claim(Request request) {
        unsigned tag = 0;
        while (busy_[tag]) ++tag;
        busy_[tag] = true;
        slots_[tag] = std::move(request);
        ++used_;
        return tag;
    }
    Request &at(uint64_t tag) { return slots_[tag]; }
    // Gives the slot back, with what it held.
    Request take(uint64_t tag) {
        busy_[tag] = false;
        --used_;
        return std::exchange(slots_[tag], Request{});
    }
    // The tag of a claimed slot whose request satisfies `wanted`, or -1.
    template <class Predicate>
    long find(Predicate wanted) const {
        for (unsigned tag = 0; tag < kSlots; ++tag)
            if (busy_[tag] && wanted(slots_[tag])) return tag;
        return -1;
    }
    template <class Predicate>
    unsigned count(Predicate wanted) const {
        unsigned n = 0;
        for (unsigned tag = 0; tag < kSlots; ++tag) n += busy_[tag] && wanted(slots_[tag]);
        return n;
    }

private:
    Request slots_[kSlots] = {};
    bool busy_[kSlots] = {};
    unsigned used_ = 0;
};

}  // namespace kuvo
