#pragma once

#include <time.h>

namespace vmac {

// The monotonic clock the X thread paces its work by, in seconds.
inline double x11Now()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace vmac
