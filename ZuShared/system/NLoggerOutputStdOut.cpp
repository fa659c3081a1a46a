#include "ZuShared/system/NLoggerOutputStdOut.h"

#include "ZuShared/stream/NFileOutputStream.h"

namespace {

NSmartPtr<NOutputStream> standardOutputStream()
{
    NSmartPtr<NFileOutputStream> stream;
    NFileOutputStream::standardOutput(stream);
    return stream;
}

} // namespace

NLoggerOutputStdOut::NLoggerOutputStdOut(int32_t level)
    : NLoggerOutputStream(level, standardOutputStream())
{
}

NLoggerOutputStdOut::~NLoggerOutputStdOut() = default;
