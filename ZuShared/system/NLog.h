#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "ZuShared/text/NStringFormatEngine.h"

class NObject;

// Log levels: 0 none, 1 warn, 2 info, 3 debug. An output writes a line when
// the line's level is at most the output's own.
enum : int32_t {
    kNLogLevelNone = 0,
    kNLogLevelWarn = 1,
    kNLogLevelInfo = 2,
    kNLogLevelDebug = 3,
};

// The highest level any output of the shared logger wants (everything
// until the logger exists). A call above it returns before anything else.
extern std::atomic<int32_t> gNLogEnabledLevel;

inline bool NLogIsEnabled(int level)
{
    return level <= gNLogEnabledLevel.load(std::memory_order_relaxed);
}

void NLogVariadic(const char* module, const void* object, int level, const char* format, ...);
void NLogV(const char* module, const void* object, int level, const char* format, va_list arguments);
void NLogActionVariadic(const char* module, const void* object, const char* format, ...);

// Logs one record through the shared logger (NLogger) under a module tag
// for an object (may be null; only its address is printed). The format is
// the system's (NStringFormatEngine: %N prints an object's description,
// %p an address without "0x"); holders may be passed as they are (see
// NFormatPass). The control characters of argument values (paths, names,
// texts from peers, descriptions) are escaped, "\n" for a line feed
// (NUTF8TextBuffer::setEscapesValueControls); the format's own text is
// written as it is. Any thread may log.
template<typename... Arguments>
inline void NLog(const char* module, const void* object, int level, const char* format,
    const Arguments&... arguments)
{
    if (!NLogIsEnabled(level))
        return;
    NLogVariadic(module, object, level, format, NFormatPass(arguments)...);
}

// At level 2, "action: " in front of the message.
template<typename... Arguments>
inline void NLogAction(const char* module, const void* object, const char* format, const Arguments&... arguments)
{
    if (!NLogIsEnabled(kNLogLevelInfo))
        return;
    NLogActionVariadic(module, object, format, NFormatPass(arguments)...);
}

// The value's description ("%N").
void NLogObject(const char* module, const void* object, int level, NObject* value);

// The bytes as hex-dump records, one per 16 bytes: the offset ("%4.4X"),
// two spaces, the pairs in groups of four separated by a space, two spaces
// after a full group (one otherwise), the bytes as characters ("." for what
// is not printable ASCII), and a space after a printable last byte. Nothing
// for null bytes or length 0.
void NLogHexDump(const char* module, const void* object, int level, const void* bytes, uint64_t length);

// The standard-error output ("--nlog:stderr"): records up to `level` are
// written to standard error as well; 0 removes that output.
void NLogSetStderrLevel(int level);
// The standard-error output's level; 0 without one.
int NLogStderrLevel();
