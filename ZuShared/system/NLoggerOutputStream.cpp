#include "ZuShared/system/NLoggerOutputStream.h"

#include "ZuShared/stream/NOutputStream.h"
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

NLoggerOutputStream::~NLoggerOutputStream() = default;

void NLoggerOutputStream::stream(NSmartPtr<NOutputStream>& out)
{
    out = m_stream;
}

void NLoggerOutputStream::writeLine(const NLogRecord& record, const char* line, size_t length)
{
    if (!m_stream)
        return;
    NMutexLocker locker(m_mutex);
    if (m_floodGuard) {
        std::vector<NLogFloodGuard::Summary> due;
        bool written = m_floodGuard->admit(record, due);
        for (const NLogFloodGuard::Summary& summary : due) {
            NLogRecord told = record;
            told.level = kNLogLevelInfo;
            told.module = summary.module.c_str();
            told.object = nullptr;
            NUTF8TextBuffer text;
            NLogFormatLine(told, fields(), summary.message.data(), summary.message.size(), text);
            text.writeASCII("\n", 1);
            (void)m_stream->write(text.data(), text.length());
        }
        if (!written)
            return;
    }
    (void)m_stream->write(line, length);
}

void NLoggerOutputStream::guardAgainstFloods(NLogFloodGuard::Limits limits, NLogFloodGuard::Clock clock)
{
    NMutexLocker locker(m_mutex);
    m_floodGuard = std::make_unique<NLogFloodGuard>(limits, std::move(clock));
}
