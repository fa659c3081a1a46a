#include "ZuShared/system/NLoggerOutputStream.h"

#include "ZuShared/collections/NDate.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NUTF8TextBuffer.h"

namespace {

NLogLineFields streamOutputDefaultFields()
{
    NLogLineFields fields;
    fields.time = true;
    fields.object = true;
    return fields;
}

} // namespace

NLoggerOutputStream::NLoggerOutputStream(int32_t level, NOutputStream* stream)
    : NLoggerOutputStream(level, streamOutputDefaultFields(), stream)
{
}

NLoggerOutputStream::NLoggerOutputStream(int32_t level, const NLogLineFields& fields, NOutputStream* stream)
    : NLoggerOutput(level, fields)
    , m_stream(stream)
{
}

NLoggerOutputStream::~NLoggerOutputStream()
{
    // Closing: what the guard still holds is told before the stream goes.
    NLoggerOutputStream::flush();
}

void NLoggerOutputStream::stream(NSmartPtr<NOutputStream>& out)
{
    out = m_stream;
}

void NLoggerOutputStream::writeSummaries(const NLogRecord& record, const std::vector<NLogFloodGuard::Summary>& due)
{
    for (const NLogFloodGuard::Summary& summary : due) {
        NLogRecord told = record;
        told.level = kNLogLevelInfo;
        told.module = summary.module.c_str();
        told.object = nullptr;
        told.format = nullptr;
        told.message = nullptr;
        NUTF8TextBuffer text;
        NLogFormatLine(told, fields(), summary.message.data(), summary.message.size(), text);
        text.writeASCII("\n", 1);
        (void)m_stream->write(text.data(), text.length());
    }
}

void NLoggerOutputStream::writeLine(const NLogRecord& record, const char* line, size_t length)
{
    if (!m_stream)
        return;
    NMutexLocker locker(m_mutex);
    if (m_floodGuard) {
        m_json = record.json;
        std::vector<NLogFloodGuard::Summary> due;
        bool written = m_floodGuard->admit(record, due);
        writeSummaries(record, due);
        if (!written)
            return;
    }
    (void)m_stream->write(line, length);
}

void NLoggerOutputStream::flush()
{
    NMutexLocker locker(m_mutex);
    if (!m_floodGuard || !m_stream)
        return;
    std::vector<NLogFloodGuard::Summary> due;
    m_floodGuard->flush(due);
    if (due.empty())
        return;
    NLogRecord record;
    record.time = NDate::absoluteNow();
    record.thread = pthread_self();
    record.json = m_json;
    writeSummaries(record, due);
}

void NLoggerOutputStream::guardAgainstFloods(NLogFloodGuard::Limits limits, NLogFloodGuard::Clock clock)
{
    NMutexLocker locker(m_mutex);
    m_floodGuard = std::make_unique<NLogFloodGuard>(limits, std::move(clock));
}
