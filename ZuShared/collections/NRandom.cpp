#include "ZuShared/collections/NRandom.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "ZuShared/system/NLog.h"

#define kModule "NRandom"

namespace {

// Concurrent first calls may both seed; that is harmless.
std::atomic<bool> gRandomSeeded { false };

// The random device, for a kernel without the system call.
int32_t deviceRandomBytes(uint8_t* out, size_t remaining, size_t count)
{
    int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (device < 0)
        device = open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (device < 0) {
        NLog(kModule, nullptr, 3, "error opening system RNG.");
        return -1;
    }
    while (remaining > 0) {
        ssize_t got = read(device, out, remaining);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            NLog(kModule, nullptr, 3, "error reading system RNG, requested %d, remains %d.", int(count),
                int(remaining));
            close(device);
            return -1;
        }
        out += got;
        remaining -= size_t(got);
        if (remaining > 0)
            sleep(1);
    }
    close(device);
    return 0;
}

} // namespace

namespace NRandom {

int32_t random()
{
    if (!gRandomSeeded.exchange(true, std::memory_order_relaxed))
        seedFromTime();
    return int32_t(::random());
}

void seedFromTime()
{
    timeval now;
    gettimeofday(&now, nullptr);
    uint32_t value = uint32_t(now.tv_sec) * 1000000u + uint32_t(now.tv_usec);
    seed(value);
}

void seed(uint32_t value)
{
    gRandomSeeded.store(true, std::memory_order_relaxed);
    srandom(value);
}

int32_t systemRandomBytes(void* buffer, size_t count)
{
    // The kernel's generator through the system call: no descriptor is
    // needed, so a process that has used all of its descriptors (a flood of
    // connections, say) still gets its session tokens and keys.
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t remaining = count;
    while (remaining > 0) {
        ssize_t got = getrandom(out, remaining, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ENOSYS)
            return deviceRandomBytes(out, remaining, count);
        if (got <= 0) {
            NLog(kModule, nullptr, 3, "error reading system RNG, requested %d, remains %d.", int(count),
                int(remaining));
            return -1;
        }
        out += got;
        remaining -= size_t(got);
    }
    return 0;
}

} // namespace NRandom
