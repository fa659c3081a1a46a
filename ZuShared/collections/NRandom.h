#pragma once

#include <cstddef>
#include <cstdint>

// The process's pseudo-random numbers and its access to the system's random
// device. Nothing here is fit for keys: key material comes from the random
// stream.
namespace NRandom {

// The C library's pseudo-random value, 0 to 2^31 - 1. The first call in the
// process seeds the generator from the wall clock.
int32_t random();
// Seeds from the wall clock (seconds times 1000000 plus microseconds, cut to
// 32 bits), or with the given value.
void seedFromTime();
void seed(uint32_t value);

// Fills the buffer from the kernel's generator (getrandom, which needs no
// descriptor; /dev/urandom or /dev/random on a kernel without it). Answers
// 0, or -1 with a log line when the generator stops delivering.
int32_t systemRandomBytes(void* buffer, size_t count);

} // namespace NRandom
