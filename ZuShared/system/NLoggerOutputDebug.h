#pragma once

#include "ZuShared/system/NLoggerOutputStream.h"

class MTextOutput;

// The console debug output: lines into a text output (the console on
// standard output), "HH:MM:SS.mmm thread [module          ] [object]
// message" with thread and module shown as asked.
class NLoggerOutputDebug : public NLoggerOutputStream {
    N_CLASS(NLoggerOutputDebug, NLoggerOutputStream)
public:
    NLoggerOutputDebug(int32_t level, MTextOutput* target, bool showThread, bool showModule);
    ~NLoggerOutputDebug() override;

    void target(NSmartPtr<MTextOutput>& out);
    void writeLine(const NLogRecord& record, const char* line, size_t length) override;

private:
    NSmartPtr<MTextOutput> m_target;
};
