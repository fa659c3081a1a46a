#pragma once

#include "ZuShared/system/NLoggerOutputStream.h"

// Lines on standard output: "[HH:MM:SS.mmm] [object] message".
class NLoggerOutputStdOut : public NLoggerOutputStream {
    N_CLASS(NLoggerOutputStdOut, NLoggerOutputStream)
public:
    explicit NLoggerOutputStdOut(int32_t level);
    ~NLoggerOutputStdOut() override;
};
