#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "ZuShared/text/NStringFormatEngine.h"

// Log levels: 0 none, 1 warn, 2 info, 3 debug. An output writes a line when
// the line's level is at most the output's own.
enum : int32_t {
    kNLogLevelNone = 0,
    kNLogLevelWarn = 1,
    kNLogLevelInfo = 2,
    kNLogLevelDebug = 3,
};

// The most verbose level that any output may currently want. A call above
// it returns before anything else happens.
extern std::atomic<int32_t> gNLogEnabledLevel;

inline bool NLogIsEnabled(int level)
{
    return level <= gNLogEnabledLevel.load(std::memory_order_relaxed);
}

void NLogVariadic(const char* module, const void* object, int level, const char* format, ...);
void NLogV(const char* module, const void* object, int level, const char* format, va_list arguments);

// Writes one log line under a module tag for an object (may be null). The
// format is the system's (NStringFormatEngine: %N prints an object's
// description); holders may be passed for %N (see NFormatPass).
template<typename... Arguments>
inline void NLog(const char* module, const void* object, int level, const char* format,
    const Arguments&... arguments)
{
    if (!NLogIsEnabled(level))
        return;
    NLogVariadic(module, object, level, format, NFormatPass(arguments)...);
}

// The most detailed level written to standard error.
void NLogSetStderrLevel(int level);
int NLogStderrLevel();
