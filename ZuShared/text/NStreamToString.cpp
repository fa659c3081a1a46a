#include "ZuShared/text/NStreamToString.h"

#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/text/NUTF8.h"

NStreamToString::NStreamToString() = default;

NStreamToString::~NStreamToString()
{
    m_pendingBytes.freeStorage();
    m_pendingUnits.freeStorage();
}

NResult NStreamToString::setStream(NInputStream* stream, NStringEncoding encoding)
{
    m_stream = stream;
    m_encoding = encoding;
    return NResult { kNResultOK };
}

NResult NStreamToString::fillPendingBytes()
{
    if (!m_stream)
        return NResult { kNResultNotReady };
    if (m_pendingBytes.count == 0) {
        uint8_t byte = 0;
        uint64_t got = 0;
        NResult result = m_stream->readFully(&byte, 1, &got);
        if (result.m_code < 0)
            return result;
        m_pendingBytes.append(byte);
    }
    if (m_encoding != kNStringEncodingUTF8)
        return NResult { kNResultOK };
    int length = NUTF8SequenceLength(m_pendingBytes.items[0]);
    if (length < 0) {
        // A stray continuation byte or 0xFE/0xFF: dropped, so the next read
        // starts after it.
        m_pendingBytes.resize(0);
        return NResult { kNResultFail };
    }
    if (m_pendingBytes.count < uint64_t(length)) {
        uint64_t have = m_pendingBytes.count;
        m_pendingBytes.resize(uint64_t(length));
        uint64_t got = 0;
        NResult result = m_stream->readFully(m_pendingBytes.items + have, uint64_t(length) - have, &got);
        // Bytes that came before a failure stay pending for the next call
        // (a closed stream reports none).
        m_pendingBytes.resize(have + got);
        if (result.m_code < 0)
            return result;
    }
    return NResult { kNResultOK };
}

NResult NStreamToString::readCharacter(NChar* unit)
{
    if (m_pendingUnits.count) {
        NChar value = m_pendingUnits.items[0];
        m_pendingUnits.removeAt(0);
        if (unit)
            *unit = value;
        return NResult { kNResultOK };
    }
    NResult result = fillPendingBytes();
    if (result.m_code < 0)
        return result;
    if (m_encoding != kNStringEncodingUTF8) {
        NChar value = m_pendingBytes.items[0];
        m_pendingBytes.removeAt(0);
        if (unit)
            *unit = value;
        return NResult { kNResultOK };
    }
    NChar units[8];
    int64_t count = 0;
    bool decoded = NUTF8ToUTF16(units, m_pendingBytes.items, int64_t(m_pendingBytes.count), &count);
    // Bad bytes are dropped too: kept, they would fail every later read.
    m_pendingBytes.resize(0);
    if (!decoded || count == 0)
        return NResult { kNResultFail };
    if (count > 1)
        m_pendingUnits.append(units[1]);
    if (unit)
        *unit = units[0];
    return NResult { kNResultOK };
}

NResult NStreamToString::readCodePoint(uint32_t* codePoint)
{
    NResult filled = fillPendingBytes();
    if (filled.m_code < 0 && m_pendingBytes.count == 0)
        return filled;
    uint32_t points[8];
    int64_t count = 0;
    bool decoded = NUTF8ToUTF32(points, m_pendingBytes.items, int64_t(m_pendingBytes.count), &count);
    if (!decoded || count != 1) {
        // Bad bytes, or a character cut off by the end of the stream, are
        // dropped; a character still arriving stays pending.
        if (filled.m_code >= 0 || filled.m_code == kNResultEOF)
            m_pendingBytes.resize(0);
        return NResult { kNResultFail };
    }
    m_pendingBytes.resize(0);
    if (codePoint)
        *codePoint = points[0];
    return NResult { kNResultOK };
}
