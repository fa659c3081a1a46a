#include "ZuShared/system/NLoggerOutputSyslog.h"

#include <syslog.h>

namespace {

NLogLineFields syslogOutputFields()
{
    NLogLineFields fields;
    fields.time = true;
    fields.object = true;
    return fields;
}

} // namespace

NLoggerOutputSyslog::NLoggerOutputSyslog(int32_t level)
    : NLoggerOutput(level, syslogOutputFields())
{
}

NLoggerOutputSyslog::~NLoggerOutputSyslog() = default;

void NLoggerOutputSyslog::writeLine(const NLogRecord&, const char* line, size_t length)
{
    if (length && line[length - 1] == '\n')
        --length;
    // The line is the only argument: a "%" in it is never read as a format.
    syslog(LOG_NOTICE, "%.*s", int(length), line);
}
