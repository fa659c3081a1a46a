#include "ZuShared/text/NTextToStream.h"

#include <cstring>

#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8.h"

namespace {

// Units converted per chunk, and the chunk buffer: at most 6 bytes a unit.
constexpr int64_t kTextToStreamChunkUnits = 170;
constexpr size_t kTextToStreamChunkBytes = 1024;

bool textToStreamIsHighSurrogate(NChar unit)
{
    return (unit & 0xFC00) == 0xD800;
}

} // namespace

NTextToStream::NTextToStream() = default;

NTextToStream::~NTextToStream() = default;

NResult NTextToStream::setStream(NOutputStream* stream)
{
    m_stream = stream;
    return NResult { kNResultOK };
}

NResult NTextToStream::writeBytes(const void* bytes, uint64_t length, NStringEncoding encoding)
{
    if (!m_stream)
        return NResult { kNResultNotReady };
    if (encoding != kNStringEncodingUTF8)
        return NResult { kNResultNotImplemented };
    return m_stream->write(bytes, length);
}

NResult NTextToStream::writeCString(const char* text, NStringEncoding encoding)
{
    if (!m_stream)
        return NResult { kNResultNotReady };
    if (encoding != kNStringEncodingUTF8)
        return NResult { kNResultNotImplemented };
    return m_stream->write(text, text ? strlen(text) : 0);
}

NResult NTextToStream::writeString(NString* string)
{
    if (!m_stream)
        return NResult { kNResultNotReady };
    if (!string)
        return NResult { kNResultOK };
    return writeSubstring(string, 0, string->length());
}

NResult NTextToStream::writeSubstring(NString* string, uint64_t location, uint64_t length)
{
    if (!m_stream)
        return NResult { kNResultNotReady };
    if (length == 0)
        return NResult { kNResultOK };
    const NChar* units = string->characters();
    uint64_t end = location + length;
    NResult result { kNResultOK };
    for (uint64_t i = location; i < end; ++i) {
        int64_t count = 1;
        if (textToStreamIsHighSurrogate(units[i])) {
            if (i + 1 == end) {
                if (NConsoleLevel() >= 3)
                    NConsoleLogC("string ends on high surrogate");
                return NResult { kNResultFail };
            }
            count = 2;
        }
        uint8_t bytes[8];
        int64_t consumed = 0;
        int64_t written = 0;
        if (!NUTF16ToUTF8(bytes, units + i, count, &consumed, &written, true))
            return NResult { kNResultFail };
        result = m_stream->write(bytes, uint64_t(written));
        if (result.m_code < 0)
            return result;
        i += uint64_t(count - 1);
    }
    return result;
}

NResult NTextToStream::writeCharacters(const NChar* units, uint64_t count)
{
    if (!m_stream)
        return NResult { kNResultNotReady };
    if (count == 0)
        return NResult { kNResultOK };
    uint8_t buffer[kTextToStreamChunkBytes];
    NResult result { kNResultOK };
    uint64_t done = 0;
    while (done < count) {
        int64_t chunk = int64_t(count - done) < kTextToStreamChunkUnits ? int64_t(count - done) : kTextToStreamChunkUnits;
        int64_t consumed = 0;
        int64_t written = 0;
        bool complete = NUTF16ToUTF8(buffer, units + done, chunk, &consumed, &written, true);
        if (!complete && (consumed == 0 || written == 0))
            return NResult { kNResultFail };
        result = m_stream->write(buffer, uint64_t(written));
        if (result.m_code < 0)
            return result;
        done += uint64_t(consumed);
    }
    return result;
}

NResult NTextToStream::writeUTF8Bytes(const void* bytes, uint64_t length)
{
    if (!m_stream)
        return NResult { kNResultNotReady };
    return m_stream->write(bytes, length);
}
