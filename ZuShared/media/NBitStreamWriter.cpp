#include "ZuShared/media/NBitStreamWriter.h"

#include <cstring>

NBitStreamWriter::NBitStreamWriter()
    : m_bytes(NGrowableArray<uint8_t>::make(NGrowableArray<uint8_t>::kGrowable))
{
}

NBitStreamWriter::~NBitStreamWriter()
{
    m_bytes.freeStorage();
}

void NBitStreamWriter::create(NSmartPtr<NBitStreamWriter>& out)
{
    out = NMakeObject<NBitStreamWriter>();
}

NResult NBitStreamWriter::writeBits(int32_t n, uint64_t value, int32_t width)
{
    if (n <= 0)
        return NResult {};
    // A field wider than the value's own type carries zeros above it; they
    // are written like any other bits.
    while (n > width) {
        int32_t zeros = n - width < 32 ? n - width : 32;
        NResult result = writeBits(zeros, 0, 64);
        if (result.failed())
            return result;
        n -= zeros;
    }
    while (n > 0) {
        int32_t room = 8 - m_pendingCount;
        int32_t take = n < room ? n : room;
        uint64_t chunk = (value >> (n - take)) & ((uint64_t(1) << take) - 1);
        m_pending = uint8_t((m_pending << take) | chunk);
        m_pendingCount += take;
        n -= take;
        if (m_pendingCount == 8) {
            m_bytes.append(m_pending);
            m_pending = 0;
            m_pendingCount = 0;
        }
    }
    return NResult {};
}

NResult NBitStreamWriter::writeZeroBits(int32_t n)
{
    if (n <= 8)
        return writeBits8(n, 0);
    if (n <= 16)
        return writeBits16(n, 0);
    if (n <= 32)
        return writeBits32(n, 0);
    return writeBits64(n, 0);
}

NResult NBitStreamWriter::writeBytes(const void* data, size_t length)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (m_pendingCount == 0)
        return appendBytes(data, length);
    for (size_t i = 0; i < length; ++i) {
        NResult result = writeBits8(8, bytes[i]);
        if (result.failed())
            return result;
    }
    return NResult {};
}

NResult NBitStreamWriter::writeZeros(int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        NResult result = writeBits8(1, 0);
        if (result.failed())
            return result;
    }
    return NResult {};
}

NResult NBitStreamWriter::writeOnes(int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        NResult result = writeBits8(1, 1);
        if (result.failed())
            return result;
    }
    return NResult {};
}

NResult NBitStreamWriter::appendByte(uint8_t byte)
{
    m_bytes.append(byte);
    return NResult {};
}

NResult NBitStreamWriter::appendBytes(const void* data, size_t length)
{
    if (!length)
        return NResult {};
    uint64_t at = m_bytes.count;
    m_bytes.resize(at + length);
    std::memcpy(m_bytes.items + at, data, length);
    return NResult {};
}

NResult NBitStreamWriter::appendByteRepeated(uint8_t byte, size_t count)
{
    if (!count)
        return NResult {};
    uint64_t at = m_bytes.count;
    m_bytes.resize(at + count);
    std::memset(m_bytes.items + at, byte, count);
    return NResult {};
}
