// How the engine and the program start a thread: every thread they start
// does work the caller can do itself, which it does when no thread can be
// had (a limit on the process's threads, no memory for one).
#pragma once

#include <thread>
#include <utility>
#include <vector>

namespace kuvo {

// Runs `start`, which starts one thread; false when it threw: the system's
// std::system_error, std::bad_alloc, or a copy of the work that failed, in
// every case no thread.
template <class Start>
bool thread_started(Start start) noexcept {
    try {
        start();
        return true;
    } catch (...) {
        return false;
    }
}

// Starts `work` on a thread held by `thread`, which holds none yet; false
// when none could be started (`work`, passed as an lvalue, is then still
// there to be done here).
template <class Work>
bool start_thread(std::thread &thread, Work &&work) noexcept {
    return thread_started([&] { thread = std::thread(std::forward<Work>(work)); });
}

// The same for one more thread of a pool: false, with `threads` as they
// were, when none could be started.
template <class Work>
bool add_thread(std::vector<std::thread> &threads, Work &&work) noexcept {
    return thread_started([&] {
        // Room first: a thread is started only where it can be kept.
        if (threads.size() == threads.capacity()) threads.reserve(2 * threads.size() + 1);
        threads.emplace_back(std::forward<Work>(work));
    });
}

}  // namespace kuvo
