#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"

// A read cursor over bytes in memory. Callers fill the three fields
// themselves and read fixed-size fields straight from m_data; the operations
// below read zig-zag varints (see NVarint.h). No lock: the owner serialises
// access, and the bytes must stay alive and unchanged while it reads.
struct NByteReader {
    const uint8_t* m_data = nullptr;
    uint64_t m_length = 0;
    uint64_t m_position = 0; // offset of the next byte

    // Decodes one varint at the position; `value` may be null to skip it.
    // -10 when the bytes end before the varint does (the position stays, so
    // the caller can retry once more bytes have arrived); -1 when the varint
    // is malformed: ten bytes without an end, or a tenth byte carrying bits
    // above the 64th. The position moves only on success.
    NResult readVarint(int64_t* value);
    NResult readInt64(int64_t* value) { return readVarint(value); }
    // The range checks come after the varint was read: on -4 the position
    // has already moved past it.
    NResult readUInt64(uint64_t* value);
    NResult readUInt32(uint32_t* value);

    // Length of the varint at the start of the bytes: the position of the
    // first byte with bit 7 clear plus one. -1 when fewer than ten bytes are
    // there and none ends a varint (more bytes may complete it); -2 when the
    // first ten bytes do not end one, which no more bytes can repair.
    static int64_t varintLength(const uint8_t* bytes, uint64_t length);
};
