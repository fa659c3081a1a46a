#include "ZuShared/object/NHashKey.h"

#include <endian.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

// Drawn without blocking and without logging: tables are made long before
// the logger exists, and during its own start. Should the kernel refuse,
// the clock, the process id and an address still differ from one run to
// the next, spread over every word.
NHashKey hashKeyMake()
{
    NHashKey key {};
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) == ssize_t(sizeof key))
        return key;
    uint64_t state = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())
        ^ (uint64_t(getpid()) << 32) ^ uint64_t(reinterpret_cast<uintptr_t>(&key))
        ^ uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) * 0x9e3779b97f4a7c15ull;
    uint64_t words[sizeof key / sizeof(uint64_t)];
    for (uint64_t& word : words) {
        // splitmix64
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        word = z ^ (z >> 31);
    }
    std::memcpy(&key, words, sizeof key);
    return key;
}

inline uint64_t hashRead64(const uint8_t* p)
{
    uint64_t value;
    std::memcpy(&value, p, 8);
    return le64toh(value);
}

inline uint64_t hashRead32(const uint8_t* p)
{
    uint32_t value;
    std::memcpy(&value, p, 4);
    return le32toh(value);
}

} // namespace

const NHashKey& NProcessHashKeyMake()
{
    static const NHashKey key = hashKeyMake();
    return key;
}

uint64_t NHashBytes(const void* bytes, uint64_t length, uint64_t tweak)
{
    const NHashKey& key = NProcessHashKey();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint64_t n = length;
    // The seed is a secret drawn at random already: it needs no mixing.
    uint64_t seed = key.seed ^ tweak;
    uint64_t a = 0;
    uint64_t b = 0;
    if (n <= 16) {
        // Up to 16 bytes: two words that between them hold every byte.
        if (n >= 4) {
            uint64_t middle = (n >> 3) << 2;
            a = (hashRead32(p) << 32) | hashRead32(p + middle);
            b = (hashRead32(p + n - 4) << 32) | hashRead32(p + n - 4 - middle);
        } else if (n > 0) {
            a = (uint64_t(p[0]) << 16) | (uint64_t(p[n >> 1]) << 8) | p[n - 1];
        }
    } else {
        uint64_t left = n;
        if (left > 48) {
            // Three independent lanes, so the multiplications overlap.
            uint64_t second = seed;
            uint64_t third = seed;
            do {
                seed = NHashFold(hashRead64(p) ^ key.secret[1], hashRead64(p + 8) ^ seed);
                second = NHashFold(hashRead64(p + 16) ^ key.secret[2], hashRead64(p + 24) ^ second);
                third = NHashFold(hashRead64(p + 32) ^ key.secret[3], hashRead64(p + 40) ^ third);
                p += 48;
                left -= 48;
            } while (left > 48);
            seed ^= second ^ third;
        }
        while (left > 16) {
            seed = NHashFold(hashRead64(p) ^ key.secret[1], hashRead64(p + 8) ^ seed);
            p += 16;
            left -= 16;
        }
        // The last 16 bytes, overlapping what the steps took when shorter.
        a = hashRead64(p + left - 16);
        b = hashRead64(p + left - 8);
    }
    unsigned __int128 product = static_cast<unsigned __int128>(a ^ key.secret[1]) * (b ^ seed);
    return NHashFold(uint64_t(product) ^ key.secret[0] ^ n, uint64_t(product >> 64) ^ key.secret[1]);
}
