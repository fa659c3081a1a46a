#include "ZuShared/stream/NByteReader.h"

#include "ZuShared/stream/NVarint.h"
#include "ZuShared/system/NLog.h"

#define kModule "NByteReader"

NResult NByteReader::readVarint(int64_t* value)
{
    if (m_position >= m_length)
        return NResult { kNResultInsufficientData };
    const uint8_t* bytes = m_data + m_position;
    uint64_t available = m_length - m_position;
    uint64_t limit = available < kNVarintMaxLength ? available : kNVarintMaxLength;
    uint64_t u = 0;
    for (uint64_t i = 0; i < limit; ++i) {
        uint8_t byte = bytes[i];
        // The tenth group lands at bit 63: only its lowest bit fits, and it
        // must be the last byte.
        if (i == kNVarintMaxLength - 1 && byte > 1) {
            NLog(kModule, this, 3, "varint at offset %llu runs past 64 bits", (unsigned long long)m_position);
            return NResult { kNResultFail };
        }
        u |= uint64_t(byte & 127) << (7 * i);
        if (!(byte & 128)) {
            if (value)
                *value = NZigZagDecode(u);
            m_position += i + 1;
            return NResult { kNResultOK };
        }
    }
    if (available >= kNVarintMaxLength) {
        NLog(kModule, this, 3, "varint at offset %llu does not end within %d bytes",
            (unsigned long long)m_position, int(kNVarintMaxLength));
        return NResult { kNResultFail };
    }
    return NResult { kNResultInsufficientData };
}

NResult NByteReader::readUInt64(uint64_t* value)
{
    int64_t decoded = 0;
    NResult result = readVarint(&decoded);
    if (result.failed())
        return result;
    if (decoded < 0)
        return NResult { kNResultOverflow };
    if (value)
        *value = uint64_t(decoded);
    return result;
}

NResult NByteReader::readUInt32(uint32_t* value)
{
    int64_t decoded = 0;
    NResult result = readVarint(&decoded);
    if (result.failed())
        return result;
    if (decoded < 0 || decoded > int64_t(UINT32_MAX))
        return NResult { kNResultOverflow };
    if (value)
        *value = uint32_t(decoded);
    return result;
}

int64_t NByteReader::varintLength(const uint8_t* bytes, uint64_t length)
{
    uint64_t limit = length < kNVarintMaxLength ? length : kNVarintMaxLength;
    for (uint64_t i = 0; i < limit; ++i) {
        if (!(bytes[i] & 128))
            return int64_t(i + 1);
    }
    return length >= kNVarintMaxLength ? -2 : -1;
}
