#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Every own object and buffer is allocated through these wrappers so that a
// different allocator can be put behind them in one place.

inline void* NMalloc(size_t size)
{
    return std::malloc(size ? size : 1);
}

inline void* NCalloc(size_t size)
{
    return std::calloc(1, size ? size : 1);
}

inline void* NRealloc(void* pointer, size_t size)
{
    return std::realloc(pointer, size ? size : 1);
}

inline void NFree(void* pointer)
{
    std::free(pointer);
}

inline void NFreeNotNull(void* pointer)
{
    if (pointer)
        std::free(pointer);
}

inline void NZeroMemory(void* pointer, size_t length)
{
    if (length)
        std::memset(pointer, 0, length);
}
