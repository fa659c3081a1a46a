#pragma once

#include <cstddef>
#include <cstdint>

#include "ZuShared/object/NObject.h"

// The two checksums of the system. Both shift the most significant bit first
// and are not the reflected CRC-32 of zlib:
// - CRC-32: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no reflection,
//   no final complement (CRC-32/MPEG-2); "123456789" gives 0x0376E6E7.
// - CRC-16: polynomial 0x8005, initial value 0xFFFF, no reflection, the
//   result complemented; "123456789" gives 0x5118.
// The operations keep no state and may run on any thread.
class NCRC : public NObject {
    N_CLASS(NCRC, NObject)
public:
    // An empty input gives 0xFFFFFFFF.
    static uint32_t crc32(const void* bytes, size_t length);
    // An empty input gives 0.
    static uint16_t crc16(const void* bytes, size_t length);
    // The class factory's NCRC singleton, or null.
    static void sharedInstance(NSmartPtr<NCRC>& out);
};
