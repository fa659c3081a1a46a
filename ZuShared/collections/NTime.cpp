#include "ZuShared/collections/NTime.h"

#include <cmath>

int64_t NTime::microsecondsFromSeconds(double seconds)
{
    double microseconds = std::round(seconds * 1000000.0);
    if (std::isnan(microseconds))
        return 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (microseconds >= 9223372036854775808.0)
        return INT64_MAX;
    if (microseconds < -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(microseconds);
}
