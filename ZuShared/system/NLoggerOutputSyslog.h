#pragma once

#include "ZuShared/system/NLoggerOutput.h"

// The system log: each line goes to syslog(3) at the notice priority under
// the program's name. Shows the time and the object.
class NLoggerOutputSyslog : public NLoggerOutput {
    N_CLASS(NLoggerOutputSyslog, NLoggerOutput)
public:
    explicit NLoggerOutputSyslog(int32_t level);
    ~NLoggerOutputSyslog() override;

    void writeLine(const NLogRecord& record, const char* line, size_t length) override;
};
