#include "ZuShared/collections/NHashChains.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>

namespace {

struct HashChainsKey {
    uint64_t first;
    uint64_t second;
};

// Drawn without blocking and without logging: tables are made long before
// the logger exists, and during its own start. Should the kernel refuse,
// the clock, the process id and an address still differ from one run to
// the next.
HashChainsKey hashChainsMakeKey()
{
    HashChainsKey key {};
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) == ssize_t(sizeof key))
        return key;
    uint64_t now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    key.first = now ^ (uint64_t(getpid()) << 32) ^ uint64_t(reinterpret_cast<uintptr_t>(&key));
    key.second = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) * 0x9e3779b97f4a7c15ull;
    return key;
}

const HashChainsKey& hashChainsKey()
{
    static const HashChainsKey key = hashChainsMakeKey();
    return key;
}

} // namespace

uint64_t NHashBucketIndex(uint64_t hash, uint64_t bucketCount)
{
    // Two rounds of multiply and fold with the key entering each: every bit
    // of the hash and of the key reaches the low bits taken as the index.
    const HashChainsKey& key = hashChainsKey();
    uint64_t x = hash ^ key.first;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= key.second;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x & (bucketCount - 1);
}
