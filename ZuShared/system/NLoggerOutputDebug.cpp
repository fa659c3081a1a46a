#include "ZuShared/system/NLoggerOutputDebug.h"

#include "ZuShared/text/MTextOutput.h"

namespace {

NLogLineFields debugOutputFields(bool showThread, bool showModule)
{
    NLogLineFields fields;
    fields.time = true;
    fields.object = true;
    fields.thread = showThread;
    fields.module = showModule;
    return fields;
}

} // namespace

NLoggerOutputDebug::NLoggerOutputDebug(int32_t level, MTextOutput* target, bool showThread, bool showModule)
    : NLoggerOutputStream(level, debugOutputFields(showThread, showModule), nullptr)
    , m_target(target)
{
}

NLoggerOutputDebug::~NLoggerOutputDebug() = default;

void NLoggerOutputDebug::target(NSmartPtr<MTextOutput>& out)
{
    out = m_target;
}

void NLoggerOutputDebug::writeLine(const NLogRecord&, const char* line, size_t length)
{
    if (!m_target)
        return;
    NMutexLocker locker(m_mutex);
    (void)m_target->writeUTF8Bytes(line, length);
}
