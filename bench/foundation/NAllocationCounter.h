#pragma once

#include <cstdint>

// Counts heap allocations (malloc, calloc, realloc and what goes through
// them, such as operator new) made by the calling thread, so a benchmark can
// report allocations per operation. Without the sanitizers the program's own
// malloc family forwards to glibc's; under AddressSanitizer the sanitizer's
// allocation hook counts instead.
uint64_t NAllocationCount();
