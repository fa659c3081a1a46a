#include "bench/foundation/NAllocationCounter.h"

#include <cstddef>

namespace {

thread_local uint64_t tAllocationCount = 0;

} // namespace

uint64_t NAllocationCount()
{
    return tAllocationCount;
}

#if defined(__SANITIZE_ADDRESS__)

// GCC ships the sanitizer runtime without its interface headers.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*));

namespace {

void countAllocationHook(const volatile void*, size_t)
{
    ++tAllocationCount;
}

void ignoreFreeHook(const volatile void*) { }

const int gAllocationHookInstalled = __sanitizer_install_malloc_and_free_hooks(countAllocationHook, ignoreFreeHook);

} // namespace

#else

extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);

void* malloc(size_t size)
{
    ++tAllocationCount;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    ++tAllocationCount;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size)
{
    ++tAllocationCount;
    return __libc_realloc(pointer, size);
}

} // extern "C"

#endif
