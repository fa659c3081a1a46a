#pragma once

#include <cstdint>

// A stretch of a sequence (string units, array elements, indexes): the first
// position and the number of positions.
struct NRange {
    uint64_t location;
    uint64_t length;
};

// The index every search answers when it finds nothing.
constexpr uint64_t NNotFound = 0x7FFFFFFFFFFFFFFFull;
