#pragma once

#include <cstdint>

// The index every search answers when it finds nothing (arrays, strings,
// data, index sets).
constexpr uint64_t NNotFound = 0x7fffffffffffffffULL;

// A run of indexes {location, length}. A search that finds nothing answers
// {NNotFound, 0}.
struct NRange {
    uint64_t location;
    uint64_t length;

    constexpr bool operator==(const NRange&) const = default;
};

constexpr NRange NMakeRange(uint64_t location, uint64_t length)
{
    return NRange { location, length };
}
