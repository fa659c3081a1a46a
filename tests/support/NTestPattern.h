#pragma once

#include <cstdint>
#include <string>

// `length` bytes that differ from one offset to the next, the same for the
// same `seed` and different for different seeds: data whose every misplaced,
// lost or repeated byte shows when compared.
inline std::string nTestPattern(uint64_t length, uint32_t seed)
{
    std::string out(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (uint64_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = char(state >> 24);
    }
    return out;
}
