#include "ZuShared/object/NHashKey.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>

namespace {

// Drawn without blocking and without logging: tables are made long before
// the logger exists, and during its own start. Should the kernel refuse,
// the clock, the process id and an address still differ from one run to
// the next.
NHashKey hashKeyMake()
{
    NHashKey key {};
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) == ssize_t(sizeof key))
        return key;
    uint64_t now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    key.first = now ^ (uint64_t(getpid()) << 32) ^ uint64_t(reinterpret_cast<uintptr_t>(&key));
    key.second = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) * 0x9e3779b97f4a7c15ull;
    return key;
}

} // namespace

const NHashKey& NProcessHashKeyMake()
{
    static const NHashKey key = hashKeyMake();
    return key;
}
