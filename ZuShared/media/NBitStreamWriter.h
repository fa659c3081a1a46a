#pragma once

#include <cstddef>
#include <cstdint>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// Packs bit fields of any width into a growing byte array, most significant
// bit first (the screen codec writes each frame with one). The bits written
// so far are the completed bytes followed by up to seven pending bits; the
// writer never flushes pending bits itself, so a user that wants them in
// the array pads with zero bits. Owned by one thread at a time.
class NBitStreamWriter : public NObject {
    N_CLASS(NBitStreamWriter, NObject)
public:
    NBitStreamWriter();
    ~NBitStreamWriter() override;

    static void create(NSmartPtr<NBitStreamWriter>& out);

    // The low n bits of value, most significant first. The value is first
    // taken as an unsigned number of the method's width, so bits above that
    // width read as 0 (writeBits8(12, 0xFFF) writes 0000 1111 1111). n of 0
    // or less writes nothing.
    NResult writeBits8(int32_t n, uint8_t value) { return writeBits(n, value, 8); }
    NResult writeBits16(int32_t n, uint16_t value) { return writeBits(n, value, 16); }
    NResult writeBits32(int32_t n, uint32_t value) { return writeBits(n, value, 32); }
    NResult writeBits64(int32_t n, uint64_t value) { return writeBits(n, value, 64); }

    NResult writeZeroBits(int32_t n);
    // Each byte as 8 bits, in order (pending bits stay in front of them).
    NResult writeBytes(const void* data, size_t length);
    // count single 0 or 1 bits.
    NResult writeZeros(int32_t count);
    NResult writeOnes(int32_t count);

    // Whole bytes appended to the array directly, ignoring pending bits.
    NResult appendByte(uint8_t byte);
    NResult appendBytes(const void* data, size_t length);
    NResult appendByteRepeated(uint8_t byte, size_t count);

    // Completed bytes; the storage stays valid until the next write.
    uint64_t byteCount() const { return m_bytes.count; }
    const uint8_t* bytes() const { return m_bytes.items; }
    // Bits written after the last completed byte (0..7) and their value.
    int32_t pendingBitCount() const { return m_pendingCount; }
    uint8_t pendingBits() const { return m_pending; }

private:
    // width is the value's own width; bits above n are dropped.
    NResult writeBits(int32_t n, uint64_t value, int32_t width);

    NGrowableArray<uint8_t> m_bytes;
    uint8_t m_pending = 0;
    int32_t m_pendingCount = 0;
};
