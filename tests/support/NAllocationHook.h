#pragma once

#include <cstddef>
#include <cstdint>

// Counts the heap allocations of the calling thread through the
// AddressSanitizer allocation hook, so a test can show that a path does not
// allocate. available() is false in a build without the sanitizer.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*));
#endif

namespace NAllocationHook {

inline thread_local uint64_t tCount = 0;

#if defined(__SANITIZE_ADDRESS__)
inline void countAllocation(const volatile void*, size_t) { ++tCount; }
inline void ignoreFree(const volatile void*) { }
inline bool install()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree) != 0;
    return installed;
}
inline bool available() { return install(); }
#else
inline bool available() { return false; }
#endif

inline uint64_t count() { return tCount; }

} // namespace NAllocationHook
