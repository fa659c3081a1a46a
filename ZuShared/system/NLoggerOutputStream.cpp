#include "ZuShared/system/NLoggerOutputStream.h"

#include "ZuShared/stream/NOutputStream.h"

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

void NLoggerOutputStream::writeLine(const NLogRecord&, const char* line, size_t length)
{
    if (!m_stream)
        return;
    NMutexLocker locker(m_mutex);
    (void)m_stream->write(line, length);
}
