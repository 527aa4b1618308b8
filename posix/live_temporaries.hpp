// The names of files that exist only while work is under way (a retrieval's
// plaintext written under a hidden name, a save's temporary), so that a
// handler of a terminating signal can remove them before the process ends.
// A signal handler can reach nothing but static data, so this list is the
// process's own, one for every copy of this code.
#pragma once

#include <string>

namespace kuvo {

// One name on the list while the object holds it.
class LiveTemporary {
public:
    LiveTemporary() = default;
    LiveTemporary(const LiveTemporary &) = delete;
    LiveTemporary &operator=(const LiveTemporary &) = delete;
    ~LiveTemporary() { forget(); }

    // Puts `name` (looked up from the directory open at `at`, or AT_FDCWD)
    // on the list; `at` must stay open while it is there. A name held
    // before is forgotten first.
    void hold(int at, const std::string &name);
    // Takes the name off the list (it was published, or removed).
    void forget();

    struct Slot;  // a place on the list, the list's own

private:
    Slot *slot_ = nullptr;
};

// Removes every name on the list now. Async-signal-safe: for a handler of a
// terminating signal, which then ends the process; the names it removed
// stay off the list.
void remove_live_temporaries();

}  // namespace kuvo
