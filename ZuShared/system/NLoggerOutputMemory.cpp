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
    m_text.reserve(lines * kRoomPerLine);
}

NLoggerOutputMemory::~NLoggerOutputMemory() = default;

void NLoggerOutputMemory::writeLine(const NLogRecord&, const char* line, size_t length)
{
    if (length && line[length - 1] == '\n')
        --length;
    NMutexLocker locker(m_mutex);
    bool full = m_maximum > 0 && m_lines.size() >= uint64_t(m_maximum);
    if (full) {
        // The oldest line goes; its slot takes the new one.
        m_kept -= m_lines[m_first].length;
        m_lines[m_first].length = 0;
    }
    makeRoom(length);
    if (length)
        std::memcpy(m_text.data() + m_end, line, length);
    Line entry { m_end, length };
    m_end += length;
    m_kept += length;
    if (!full) {
        m_lines.push_back(entry);
        return;
    }
    m_lines[m_first] = entry;
    m_first = (m_first + 1) % m_lines.size();
}

void NLoggerOutputMemory::makeRoom(size_t length)
{
    if (m_text.size() - m_end >= length)
        return;
    // Within the room made at the start the buffer only grows in place.
    if (m_end + length <= m_text.capacity()) {
        m_text.resize(std::min(m_text.capacity(), std::max(m_end + length, m_text.size() + kRoomUsedAtOnce)));
        return;
    }
    m_text.resize(m_text.capacity());
    // Twice what is kept: moving the lines again waits until as many bytes
    // as they hold have been written, so each byte is moved a few times at
    // most.
    size_t wanted = std::max<size_t>(2 * (m_kept + length), 4096);
    std::vector<char> fresh;
    bool grow = wanted > m_text.size();
    if (grow)
        fresh.resize(wanted);
    char* target = grow ? fresh.data() : m_text.data();
    size_t end = 0;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        Line& entry = m_lines[(m_first + i) % m_lines.size()];
        // In the order of their offsets: moving to the front never
        // overwrites a line not yet moved.
        if (entry.length)
            std::memmove(target + end, m_text.data() + entry.offset, entry.length);
        entry.offset = end;
        end += entry.length;
    }
    if (grow)
        m_text.swap(fresh);
    m_end = end;
}

void NLoggerOutputMemory::lines(NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NMutableArray> lines;
    NMutableArray::create(lines);
    NMutexLocker locker(m_mutex);
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const Line& entry = m_lines[(m_first + i) % m_lines.size()];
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
    return m_lines.size();
}

void NLoggerOutputMemory::removeAllLines()
{
    NMutexLocker locker(m_mutex);
    m_lines.clear();
    m_first = 0;
    std::vector<char>().swap(m_text);
    m_end = 0;
    m_kept = 0;
}
