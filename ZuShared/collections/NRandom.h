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

// Fills the buffer from /dev/urandom (or /dev/random when that does not
// open). Answers 0, or -1 with a log line when the device cannot be opened
// or stops delivering. A short read waits one second before the next one.
int32_t systemRandomBytes(void* buffer, size_t count);

} // namespace NRandom
