#include "ZuShared/text/NUTF8TextBuffer.h"

#include <cstring>
#include <new>

#include "ZuShared/object/NMemory.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8.h"

NUTF8TextBuffer::NUTF8TextBuffer()
    : m_data(m_inline)
{
    m_inline[0] = 0;
}

NUTF8TextBuffer::~NUTF8TextBuffer()
{
    if (m_data != m_inline)
        NFree(m_data);
}

void NUTF8TextBuffer::clear()
{
    m_length = 0;
    m_pendingHigh = 0;
    m_data[0] = 0;
}

char* NUTF8TextBuffer::reserve(size_t more)
{
    size_t needed = m_length + more + 1;
    if (needed > m_capacity) {
        size_t capacity = m_capacity * 2;
        if (capacity < needed)
            capacity = needed;
        char* data;
        if (m_data == m_inline) {
            data = static_cast<char*>(NMalloc(capacity));
            if (!data)
                throw std::bad_alloc();
            std::memcpy(data, m_inline, m_length + 1);
        } else {
            data = static_cast<char*>(NRealloc(m_data, capacity));
            if (!data)
                throw std::bad_alloc();
        }
        m_data = data;
        m_capacity = capacity;
    }
    return m_data + m_length;
}

void NUTF8TextBuffer::commit(size_t count)
{
    m_length += count;
    m_data[m_length] = 0;
}

void NUTF8TextBuffer::writeReplacement()
{
    char* out = reserve(3);
    out[0] = char(0xEF);
    out[1] = char(0xBF);
    out[2] = char(0xBD);
    commit(3);
}

void NUTF8TextBuffer::flushPendingSurrogate()
{
    if (!m_pendingHigh)
        return;
    m_pendingHigh = 0;
    writeReplacement();
}

int NUTF8TextBuffer::appendFormatVariadic(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int count = appendFormatV(format, arguments);
    va_end(arguments);
    return count;
}

int NUTF8TextBuffer::appendFormatV(const char* format, va_list arguments)
{
    if (!format)
        return 0;
    return NStringFormatEngine::formatUTF8(*this, format, std::strlen(format), arguments);
}

int NUTF8TextBuffer::appendFormatWithArguments(const char* format, const NFormatArgument* arguments, size_t count)
{
    if (!format)
        return 0;
    return NStringFormatEngine::formatUTF8WithArguments(*this, format, std::strlen(format), arguments, count);
}

void NUTF8TextBuffer::appendUTF8(const char* text, size_t length)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    writeUTF8(bytes, size_t(NUTF8ValidPrefixLength(bytes, int64_t(length))));
}

void NUTF8TextBuffer::appendString(NString* string)
{
    writeString(string);
}

void NUTF8TextBuffer::writeUnits(const NChar* units, size_t count)
{
    size_t i = 0;
    if (m_pendingHigh && count) {
        if ((units[0] & 0xFC00) == 0xDC00) {
            uint32_t value = 0x10000 + (uint32_t(m_pendingHigh - 0xD800) << 10) + (units[0] - 0xDC00);
            m_pendingHigh = 0;
            char* out = reserve(4);
            int64_t written = 0;
            NUTF8EncodeCodePoint(value, reinterpret_cast<uint8_t*>(out), written);
            commit(size_t(written));
            i = 1;
        } else {
            flushPendingSurrogate();
        }
    }
    while (i < count) {
        char* out = reserve((count - i) * 3);
        int64_t consumed = 0;
        int64_t written = 0;
        NUTF16ToUTF8(reinterpret_cast<uint8_t*>(out), units + i, int64_t(count - i), &consumed, &written, true);
        commit(size_t(written));
        i += size_t(consumed);
        if (i >= count)
            break;
        // Stopped at a surrogate that has no partner here.
        NChar unit = units[i++];
        if ((unit & 0xFC00) == 0xD800 && i == count)
            m_pendingHigh = unit;
        else
            writeReplacement();
    }
}

void NUTF8TextBuffer::writeUTF8(const uint8_t* bytes, size_t count)
{
    flushPendingSurrogate();
    char* out = reserve(count);
    if (count)
        std::memcpy(out, bytes, count);
    commit(count);
}

void NUTF8TextBuffer::writeASCII(const char* text, size_t count)
{
    flushPendingSurrogate();
    char* out = reserve(count);
    if (count)
        std::memcpy(out, text, count);
    commit(count);
}

void NUTF8TextBuffer::writeRepeated(NChar unit, size_t count)
{
    flushPendingSurrogate();
    if (unit < 0x80) {
        char* out = reserve(count);
        std::memset(out, int(unit), count);
        commit(count);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        writeUnits(&unit, 1);
}

void NUTF8TextBuffer::writeString(NString* string)
{
    if (!string) {
        flushPendingSurrogate();
        return;
    }
    writeUnits(string->characters(), size_t(string->length()));
}

void NUTF8TextBuffer::endFormat()
{
    flushPendingSurrogate();
}
