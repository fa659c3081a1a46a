#include "ZuShared/system/NLoggerOutputStdErr.h"

#include "ZuShared/stream/NFileOutputStream.h"
#include "ZuShared/system/NFileHandle.h"

namespace {

NSmartPtr<NOutputStream> standardErrorStream()
{
    NSmartPtr<NFileHandle> handle;
    NFileHandle::standardError(handle);
    NSmartPtr<NFileOutputStream> stream;
    NFileOutputStream::withFileHandle(handle, stream);
    return stream;
}

} // namespace

NLoggerOutputStdErr::NLoggerOutputStdErr(int32_t level)
    : NLoggerOutputStream(level, standardErrorStream())
{
}

NLoggerOutputStdErr::~NLoggerOutputStdErr() = default;
