#include "ZuShared/system/NLoggerOutputMemory.h"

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

} // namespace

NLoggerOutputMemory::NLoggerOutputMemory(int64_t maximumLineCount)
    : NLoggerOutput(kNLogLevelDebug, memoryOutputFields())
    , m_maximum(maximumLineCount)
{
}

NLoggerOutputMemory::~NLoggerOutputMemory() = default;

void NLoggerOutputMemory::writeLine(const NLogRecord&, const char* line, size_t length)
{
    if (length && line[length - 1] == '\n')
        --length;
    NMutexLocker locker(m_mutex);
    if (m_maximum <= 0 || m_lines.size() < uint64_t(m_maximum)) {
        m_lines.emplace_back(line, length);
        return;
    }
    m_lines[m_first].assign(line, length);
    m_first = (m_first + 1) % m_lines.size();
}

void NLoggerOutputMemory::lines(NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NMutableArray> lines;
    NMutableArray::create(lines);
    NMutexLocker locker(m_mutex);
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const std::string& line = m_lines[(m_first + i) % m_lines.size()];
        NSmartPtr<NString> string;
        NString::withBytes(line.data(), line.size(), kNStringEncodingUTF8, string);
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
}
