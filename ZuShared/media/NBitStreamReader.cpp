#include "ZuShared/media/NBitStreamReader.h"

#include <cstring>

void NBitStreamReader::init(const void* data, int32_t size)
{
    m_data = static_cast<const uint8_t*>(data);
    m_size = size > 0 ? size : 0;
    m_position = 0;
    m_bitsLeft = 8;
}

int64_t NBitStreamReader::remainingBits() const
{
    if (m_position >= m_size)
        return 0;
    return int64_t(m_size - m_position - 1) * 8 + m_bitsLeft;
}

NResult NBitStreamReader::readBits(int32_t n, int32_t width, uint64_t* out)
{
    *out = 0;
    if (n <= 0)
        return NResult { kNResultFail };
    if (n > width)
        return NResult { kNResultInvalidArguments };
    if (remainingBits() < n)
        return NResult { kNResultInsufficientData };
    uint64_t value = 0;
    while (n > 0) {
        int32_t take = n < m_bitsLeft ? n : m_bitsLeft;
        uint32_t byte = m_data[m_position];
        uint32_t chunk = (byte >> (m_bitsLeft - take)) & ((1u << take) - 1);
        value = (value << take) | chunk;
        m_bitsLeft -= take;
        n -= take;
        if (m_bitsLeft == 0) {
            ++m_position;
            m_bitsLeft = 8;
        }
    }
    *out = value;
    return NResult {};
}

NResult NBitStreamReader::readBits8(int32_t n, uint8_t* out)
{
    uint64_t value = 0;
    NResult result = readBits(n, 8, &value);
    *out = uint8_t(value);
    return result;
}

NResult NBitStreamReader::readBits16(int32_t n, uint16_t* out)
{
    uint64_t value = 0;
    NResult result = readBits(n, 16, &value);
    *out = uint16_t(value);
    return result;
}

NResult NBitStreamReader::readBits32(int32_t n, uint32_t* out)
{
    uint64_t value = 0;
    NResult result = readBits(n, 32, &value);
    *out = uint32_t(value);
    return result;
}

NResult NBitStreamReader::readBits64(int32_t n, uint64_t* out)
{
    return readBits(n, 64, out);
}

NResult NBitStreamReader::readBytes(uint8_t* out, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        NResult result = readBits8(8, out + i);
        if (result.failed())
            return result;
    }
    return NResult {};
}

NResult NBitStreamReader::peekBits8(int32_t n, uint8_t* out)
{
    int32_t position = m_position;
    int32_t bitsLeft = m_bitsLeft;
    NResult result = readBits8(n, out);
    m_position = position;
    m_bitsLeft = bitsLeft;
    return result;
}

NResult NBitStreamReader::readAlignedByte(uint8_t* out)
{
    if (m_position >= m_size)
        return NResult { kNResultInsufficientData };
    *out = m_data[m_position++];
    return NResult {};
}

NResult NBitStreamReader::readAlignedBytes(uint8_t* out, int32_t length)
{
    NResult result = peekAlignedBytes(out, length);
    if (result.ok())
        m_position += length;
    return result;
}

NResult NBitStreamReader::peekAlignedBytes(uint8_t* out, int32_t length) const
{
    if (length < 0)
        return NResult { kNResultInvalidArguments };
    if (int64_t(m_position) + length > m_size)
        return NResult { kNResultInsufficientData };
    if (length)
        std::memcpy(out, m_data + m_position, size_t(length));
    return NResult {};
}

NResult NBitStreamReader::skipBytes(int32_t length)
{
    if (length < 0)
        return NResult { kNResultInvalidArguments };
    if (int64_t(m_position) + length > m_size)
        return NResult { kNResultInsufficientData };
    m_position += length;
    return NResult {};
}

NResult NBitStreamReader::skipBits(int32_t n)
{
    if (n < 0)
        return NResult { kNResultInvalidArguments };
    if (remainingBits() < n)
        return NResult { kNResultInsufficientData };
    m_position += n / 8;
    m_bitsLeft -= n % 8;
    if (m_bitsLeft <= 0) {
        ++m_position;
        m_bitsLeft += 8;
    }
    return NResult {};
}
