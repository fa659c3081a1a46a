#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"

// Reads bit fields, most significant bit first, from a fixed byte range that
// the caller keeps alive: the counterpart of NBitStreamWriter. A plain
// record, owned by one thread at a time. Every read returns 0, or -10
// (kNResultInsufficientData) when the data ends, and a failed read leaves
// the position where it was.
struct NBitStreamReader {
    const uint8_t* m_data = nullptr;
    int32_t m_size = 0;
    int32_t m_position = 0;     // byte position
    int32_t m_bitsLeft = 8;     // bits not yet read from the byte at m_position (1..8)

    // A negative size counts as empty.
    void init(const void* data, int32_t size);

    // The next n bits into a result of the method's width (cleared first).
    // n of 0 or less gives 0 and returns -1; n above the result's width is
    // refused with -5, since its high bits would be lost.
    NResult readBits8(int32_t n, uint8_t* out);
    NResult readBits16(int32_t n, uint16_t* out);
    NResult readBits32(int32_t n, uint32_t* out);
    NResult readBits64(int32_t n, uint64_t* out);
    // count reads of 8 bits; stops at the first failure and returns its code.
    NResult readBytes(uint8_t* out, int32_t count);
    // Like readBits8, with the position restored afterwards.
    NResult peekBits8(int32_t n, uint8_t* out);

    // Byte-aligned access from the byte position, ignoring bits already read
    // from that byte; the bit count is left as it is.
    NResult readAlignedByte(uint8_t* out);
    NResult readAlignedBytes(uint8_t* out, int32_t length);
    NResult peekAlignedBytes(uint8_t* out, int32_t length) const;
    NResult skipBytes(int32_t length);
    // Skips n bits; -10 (position unchanged) when fewer remain.
    NResult skipBits(int32_t n);

    const uint8_t* currentPointer() const { return m_data + m_position; }
    const uint8_t* data() const { return m_data; }
    int32_t bytePosition() const { return m_position; }
    int32_t bitsLeftInByte() const { return m_bitsLeft; }
    int32_t remainingBytes() const { return m_size - m_position; }
    // Bits not yet read.
    int64_t remainingBits() const;

private:
    NResult readBits(int32_t n, int32_t width, uint64_t* out);
};
