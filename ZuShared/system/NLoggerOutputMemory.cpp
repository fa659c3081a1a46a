#include "ZuShared/system/NLoggerOutputMemory.h"

#include <algorithm>
#include <cstring>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

namespace {

NLogLineFields memoryOutputFields()
{
    NLogLineFields fields;
    fields.date = true;
    fields.thread = true;
    fields.module = true;
    fields.object = true;
    return fields;
}

// Room made for the lines when the output is made: the host's lines run to
// about a hundred bytes, and the text is moved to the front only once it
// fills half its buffer, so a full ring of such lines never needs a larger
// one. A buffer made later, in the middle of a busy run, would sit among
// short-lived blocks and keep their pages in memory after they are freed.
constexpr size_t kRoomPerLine = 320;
constexpr size_t kMostRoom = 192 * 1024;
// The room is made at once but used a page or so at a time, as lines
// come: a program that logs little never touches (and never pays the
// page faults of) the rest.
constexpr size_t kRoomUsedAtOnce = 4096;

} // namespace

NLoggerOutputMemory::NLoggerOutputMemory(int64_t maximumLineCount)
    : NLoggerOutput(kNLogLevelDebug, memoryOutputFields())
    , m_maximum(maximumLineCount)
{
    if (m_maximum <= 0)
        return;
    size_t lines = size_t(std::min<int64_t>(m_maximum, int64_t(kMostRoom / kRoomPerLine)));
    m_lines.reserve(lines);
    m_initialRoom = lines * kRoomPerLine;
    m_text.reserve(m_initialRoom);
}

NLoggerOutputMemory::~NLoggerOutputMemory() = default;

void NLoggerOutputMemory::writeLine(const NLogRecord&, const char* line, size_t length)
{
    if (length && line[length - 1] == '\n')
        --length;
    NMutexLocker locker(m_mutex);
    bool bounded = m_maximum > 0;
    if (bounded && length > kMostBytes) {
        // The first bytes, in whole characters.
        length = kMostBytes;
        while (length && (uint8_t(line[length]) & 0xC0) == 0x80)
            --length;
    }
    if (bounded && m_count >= uint64_t(m_maximum))
        removeOldest();
    while (bounded && m_count && m_kept + length > kMostBytes)
        removeOldest();
    makeRoom(length);
    if (length)
        std::memcpy(m_text.data() + m_end, line, length);
    append(Line { m_end, length });
    m_end += length;
    m_kept += length;
}

void NLoggerOutputMemory::removeOldest()
{
    m_kept -= lineAt(0).length;
    lineAt(0).length = 0;
    m_first = (m_first + 1) % m_lines.size();
    --m_count;
    if (!m_count)
        m_first = 0;
}

void NLoggerOutputMemory::append(const Line& line)
{
    if (m_count < m_lines.size()) {
        lineAt(m_count) = line;
        ++m_count;
        return;
    }
    // Every slot is in use: one more, with the oldest line first so that
    // the new slot at the end follows the newest.
    if (m_first) {
        std::rotate(m_lines.begin(), m_lines.begin() + long(m_first), m_lines.end());
        m_first = 0;
    }
    m_lines.push_back(line);
    ++m_count;
}

void NLoggerOutputMemory::makeRoom(size_t length)
{
    // Twice what is kept: moving the lines again waits until as many bytes
    // as they hold have been written, so each byte is moved a few times at
    // most.
    size_t wanted = std::max<size_t>(2 * (m_kept + length), 4096);
    // A buffer grown for lines that have left is given back once it is four
    // times what the lines need, down to the room made at the start.
    size_t smaller = std::max(wanted, m_initialRoom);
    bool shrink = m_text.size() > 4 * smaller;
    if (!shrink && m_text.size() - m_end >= length)
        return;
    // Within the room made at the start the buffer only grows in place.
    if (!shrink && m_end + length <= m_text.capacity()) {
        m_text.resize(std::min(m_text.capacity(), std::max(m_end + length, m_text.size() + kRoomUsedAtOnce)));
        return;
    }
    if (!shrink)
        m_text.resize(m_text.capacity());
    bool grow = !shrink && wanted > m_text.size();
    std::vector<char> fresh;
    if (grow)
        fresh.resize(wanted);
    else if (shrink)
        fresh.resize(smaller);
    char* target = grow || shrink ? fresh.data() : m_text.data();
    size_t end = 0;
    for (size_t i = 0; i < m_count; ++i) {
        Line& entry = lineAt(i);
        // In the order of their offsets: moving to the front never
        // overwrites a line not yet moved.
        if (entry.length)
            std::memmove(target + end, m_text.data() + entry.offset, entry.length);
        entry.offset = end;
        end += entry.length;
    }
    if (grow || shrink)
        m_text.swap(fresh);
    m_end = end;
}

void NLoggerOutputMemory::lines(NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NMutableArray> lines;
    NMutableArray::create(lines);
    NMutexLocker locker(m_mutex);
    for (size_t i = 0; i < m_count; ++i) {
        const Line& entry = lineAt(i);
        NSmartPtr<NString> string;
        NString::withBytes(m_text.data() + entry.offset, entry.length, kNStringEncodingUTF8, string);
        if (string)
            lines->addObject(string);
    }
    out = lines;
}

uint64_t NLoggerOutputMemory::lineCount()
{
    NMutexLocker locker(m_mutex);
    return m_count;
}

uint64_t NLoggerOutputMemory::bufferBytes()
{
    NMutexLocker locker(m_mutex);
    return m_text.capacity();
}

void NLoggerOutputMemory::removeAllLines()
{
    NMutexLocker locker(m_mutex);
    m_lines.clear();
    m_first = 0;
    m_count = 0;
    std::vector<char>().swap(m_text);
    m_end = 0;
    m_kept = 0;
}
