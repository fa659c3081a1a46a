#include "ZuShared/text/NUTF8TextBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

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
    m_cut = 0;
    m_cutSource = 0;
    m_escapeGrowth = 0;
    m_length = 0;
    m_pendingHigh = 0;
    m_valueCount = 0;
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

namespace {

// The length of the control character that begins at `at`, 0 when none
// does: a C0 control or DEL (one byte), or a C1 control (U+0080 to U+009F,
// two bytes in UTF-8).
size_t textBufferControlLength(const uint8_t* bytes, size_t length, size_t at)
{
    uint8_t byte = bytes[at];
    if (byte < 0x20 || byte == 0x7F)
        return 1;
    if (byte == 0xC2 && at + 1 < length && bytes[at + 1] >= 0x80 && bytes[at + 1] <= 0x9F)
        return 2;
    return 0;
}

// The UTF-8 length of UTF-16 units (a lone surrogate as the three bytes of
// its replacement).
uint64_t textBufferUTF8Length(const NChar* units, size_t count)
{
    uint64_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        NChar unit = units[i];
        if (unit < 0x80) {
            length += 1;
        } else if (unit < 0x800) {
            length += 2;
        } else if ((unit & 0xFC00) == 0xD800 && i + 1 < count && (units[i + 1] & 0xFC00) == 0xDC00) {
            length += 4;
            ++i;
        } else {
            length += 3;
        }
    }
    return length;
}

bool textBufferIsContinuation(uint8_t byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the escape of a control character: "\n", "\r" and "\t",
// "\xHH" for the other C0 controls and DEL, "\u00HH" for a C1 control
// (`length` 2, its UTF-8 length).
size_t textBufferEscapeLength(uint32_t value, size_t length)
{
    if (value == '\n' || value == '\r' || value == '\t')
        return 2;
    return length == 1 ? 4 : 6;
}

// The bytes UTF-8 text takes once its control characters are escaped.
uint64_t textBufferEscapedLength(const uint8_t* bytes, size_t count)
{
    uint64_t length = 0;
    for (size_t at = 0; at < count;) {
        size_t control = textBufferControlLength(bytes, count, at);
        if (!control) {
            ++length;
            ++at;
            continue;
        }
        length += textBufferEscapeLength(control == 2 ? bytes[at + 1] : bytes[at], control);
        at += control;
    }
    return length;
}

// The same for UTF-16 units (a lone surrogate as its replacement).
uint64_t textBufferEscapedUnitsLength(const NChar* units, size_t count)
{
    uint64_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        NChar unit = units[i];
        if (unit < 0x20 || unit == 0x7F) {
            length += textBufferEscapeLength(unit, 1);
        } else if (unit >= 0x80 && unit <= 0x9F) {
            length += textBufferEscapeLength(unit, 2);
        } else if ((unit & 0xFC00) == 0xD800 && i + 1 < count && (units[i + 1] & 0xFC00) == 0xDC00) {
            length += 4;
            ++i;
        } else {
            length += textBufferUTF8Length(&unit, 1);
        }
    }
    return length;
}

} // namespace

size_t NUTF8TextBuffer::keptOf(const uint8_t* bytes, size_t count)
{
    if (!m_limit)
        return count;
    size_t room = m_length < m_limit ? m_limit - m_length : 0;
    // Once a cut was made, all that follows is cut too: what is kept is the
    // text's beginning, without holes.
    if (m_cut)
        room = 0;
    if (count <= room)
        return count;
    size_t kept = room;
    // Never half a character.
    while (kept && textBufferIsContinuation(bytes[kept]))
        --kept;
    countCut(count - kept, escapingValue() ? textBufferEscapedLength(bytes + kept, count - kept) : count - kept);
    return kept;
}

void NUTF8TextBuffer::countCut(uint64_t sourceBytes, uint64_t escapedBytes)
{
    m_cutSource += sourceBytes;
    m_cut += escapedBytes;
}

void NUTF8TextBuffer::cutToLimit()
{
    // Only unescaped text gets here past the limit (the escapes of a value
    // are kept under it as they are made), so both measures agree.
    if (!m_limit || m_length <= m_limit)
        return;
    size_t kept = m_limit;
    while (kept && textBufferIsContinuation(uint8_t(m_data[kept])))
        --kept;
    countCut(m_length - kept, m_length - kept);
    m_length = kept;
    m_data[m_length] = 0;
}

void NUTF8TextBuffer::beginConversion(char conversion)
{
    m_conversionStart = m_length;
    m_conversion = conversion;
    m_inConversion = true;
}

void NUTF8TextBuffer::endConversion()
{
    m_inConversion = false;
    if (m_escapesValueControls && m_conversionStart <= m_length)
        escapeControlsFrom(m_conversionStart);
    cutToLimit();
    if (m_valueCount < kMostValues) {
        Value& value = m_values[m_valueCount++];
        value.start = std::min(m_conversionStart, m_length);
        value.length = m_length - value.start;
        value.conversion = m_conversion;
    }
}

void NUTF8TextBuffer::escapeControlsFrom(size_t start)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(m_data);
    size_t first = start;
    while (first < m_length && !textBufferControlLength(bytes, m_length, first))
        ++first;
    if (first == m_length)
        return;
    // Rewritten from the first control character on, under the limit: a run
    // of text keeps the whole characters that fit, an escape fits whole or
    // not at all, and what does not fit is counted in both measures.
    std::string tail(m_data + first, m_length - first);
    m_length = first;
    m_data[m_length] = 0;
    const uint8_t* from = reinterpret_cast<const uint8_t*>(tail.data());
    size_t at = 0;
    size_t runStart = 0;
    auto room = [&]() -> size_t {
        if (!m_limit)
            return SIZE_MAX;
        return m_length < m_limit ? m_limit - m_length : 0;
    };
    auto cutFrom = [&](size_t cut) {
        countCut(tail.size() - cut, textBufferEscapedLength(from + cut, tail.size() - cut));
    };
    // Keeps the run before `end`; false when it did not fit whole.
    auto flush = [&](size_t end) -> bool {
        size_t count = end - runStart;
        size_t kept = std::min(count, room());
        while (kept < count && kept && textBufferIsContinuation(from[runStart + kept]))
            --kept;
        if (kept) {
            std::memcpy(reserve(kept), tail.data() + runStart, kept);
            commit(kept);
        }
        if (kept == count)
            return true;
        cutFrom(runStart + kept);
        return false;
    };
    static const char kHex[] = "0123456789ABCDEF";
    while (at < tail.size()) {
        size_t control = textBufferControlLength(from, tail.size(), at);
        if (!control) {
            ++at;
            continue;
        }
        if (!flush(at))
            return;
        uint8_t value = control == 2 ? from[at + 1] : from[at];
        char escape[6] = { '\\', 0, 0, 0, 0, 0 };
        size_t count = textBufferEscapeLength(value, control);
        if (value == '\n') {
            escape[1] = 'n';
        } else if (value == '\r') {
            escape[1] = 'r';
        } else if (value == '\t') {
            escape[1] = 't';
        } else if (control == 1) {
            escape[1] = 'x';
            escape[2] = kHex[value >> 4];
            escape[3] = kHex[value & 15];
        } else {
            escape[1] = 'u';
            escape[2] = '0';
            escape[3] = '0';
            escape[4] = kHex[value >> 4];
            escape[5] = kHex[value & 15];
        }
        if (count > room()) {
            cutFrom(at);
            return;
        }
        std::memcpy(reserve(count), escape, count);
        commit(count);
        m_escapeGrowth += count - control;
        at += control;
        runStart = at;
    }
    flush(at);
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
    if (!m_limit) {
        writeUnitsKept(units, count);
        return;
    }
    // Only the units whose characters fit are converted: a long text is
    // never converted whole. A pair stays together.
    size_t room = m_length < m_limit && !m_cut ? m_limit - m_length : 0;
    size_t kept = 0;
    size_t bytes = 0;
    while (kept < count) {
        size_t pairUnits = 1;
        size_t need = textBufferUTF8Length(units + kept, 1);
        if ((units[kept] & 0xFC00) == 0xD800 && kept + 1 < count && (units[kept + 1] & 0xFC00) == 0xDC00) {
            pairUnits = 2;
            need = 4;
        }
        if (bytes + need > room)
            break;
        bytes += need;
        kept += pairUnits;
    }
    if (kept)
        writeUnitsKept(units, kept);
    if (kept < count) {
        m_pendingHigh = 0;
        uint64_t source = textBufferUTF8Length(units + kept, count - kept);
        countCut(source, escapingValue() ? textBufferEscapedUnitsLength(units + kept, count - kept) : source);
    }
}

void NUTF8TextBuffer::writeUnitsKept(const NChar* units, size_t count)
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
    count = keptOf(bytes, count);
    char* out = reserve(count);
    if (count)
        std::memcpy(out, bytes, count);
    commit(count);
}

void NUTF8TextBuffer::writeASCII(const char* text, size_t count)
{
    flushPendingSurrogate();
    count = keptOf(reinterpret_cast<const uint8_t*>(text), count);
    char* out = reserve(count);
    if (count)
        std::memcpy(out, text, count);
    commit(count);
}

void NUTF8TextBuffer::writeRepeated(NChar unit, size_t count)
{
    flushPendingSurrogate();
    if (unit < 0x80) {
        if (m_limit) {
            size_t room = m_length < m_limit && !m_cut ? m_limit - m_length : 0;
            if (count > room) {
                uint64_t left = count - room;
                countCut(left, escapingValue() ? left * textBufferEscapedUnitsLength(&unit, 1) : left);
                count = room;
            }
        }
        char* out = reserve(count);
        std::memset(out, int(unit), count);
        commit(count);
        return;
    }
    if (m_limit && (m_length >= m_limit || m_cut)) {
        countCut(textBufferUTF8Length(&unit, 1) * count,
            (escapingValue() ? textBufferEscapedUnitsLength(&unit, 1) : textBufferUTF8Length(&unit, 1)) * count);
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
