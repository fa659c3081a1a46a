#pragma once

#include "ZuShared/system/NLoggerOutputStream.h"

// Lines on standard error: "[HH:MM:SS.mmm] [object] message".
class NLoggerOutputStdErr : public NLoggerOutputStream {
    N_CLASS(NLoggerOutputStdErr, NLoggerOutputStream)
public:
    explicit NLoggerOutputStdErr(int32_t level);
    ~NLoggerOutputStdErr() override;
};
