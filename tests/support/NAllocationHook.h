#pragma once

#include <cstddef>
#include <cstdint>

// Counts the heap allocations of the calling thread through the
// AddressSanitizer allocation hooks, so a test can show that a path does not
// allocate, and follows the bytes the thread holds (what it allocated less
// what it freed, whichever thread allocated it) with their peak, so a test
// can bound what a path costs at its height. available() is false in a
// build without the sanitizer.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* pointer);
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace NAllocationHook {

inline thread_local uint64_t tCount = 0;
inline thread_local int64_t tBytes = 0;
inline thread_local int64_t tPeakBytes = 0;

#if defined(__SANITIZE_ADDRESS__)
inline void countAllocation(const volatile void*, size_t size)
{
    ++tCount;
    tBytes += int64_t(size);
    if (tBytes > tPeakBytes)
        tPeakBytes = tBytes;
}
// Runs before the memory is given back, while its size can still be asked.
inline void countFree(const volatile void* pointer)
{
    if (pointer)
        tBytes -= int64_t(__sanitizer_get_allocated_size(pointer));
}
inline bool install()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, countFree) != 0;
    return installed;
}
inline bool available() { return install(); }
#else
inline bool available() { return false; }
#endif

inline uint64_t count() { return tCount; }

// The bytes the whole process holds on the heap (every thread); -1 without
// the sanitizer.
inline int64_t processHeapBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    return -1;
#endif
}

// The most bytes the calling thread held at once while `work` ran, beyond
// what it held when it began (-1 without the hooks).
template<typename Work>
int64_t peakBytesOf(Work&& work)
{
    if (!available())
        return -1;
    int64_t start = tBytes;
    tPeakBytes = start;
    work();
    return tPeakBytes - start;
}

} // namespace NAllocationHook
