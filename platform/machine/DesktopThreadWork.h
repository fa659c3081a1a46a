#pragma once

#include <functional>

namespace vmac {

// Work for a desktop's own thread, waited for. `post` hands a task to that
// thread (or drops it when the thread is ending). Work that has begun is
// waited for to its end, however long it takes (it may use what the waiter
// lent it); work that has not begun within `seconds` never runs, and the
// answer is false.
bool runOnDesktopThread(const std::function<void(std::function<void()>)>& post, std::function<void()> work,
    double seconds);

} // namespace vmac
