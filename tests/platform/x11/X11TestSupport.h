#pragma once

#include <chrono>
#include <functional>

#include "ZuShared/system/NMainRunLoop.h"

// Waits until `condition` holds (false after `seconds`), turning the main
// run loop meanwhile: what the desktop delivers to the main thread
// (reconfigurations, taps, promise keepers) comes while a test waits.
inline bool x11WaitFor(const std::function<bool()>& condition, double seconds = 5)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        NMainRunLoop::shared()->runFor(0.005);
    }
    return condition();
}
