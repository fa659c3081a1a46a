#include "ZuShared/system/NLog.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ZuShared/text/NUTF8TextBuffer.h"

// FIXME: a plain standard-error writer until the real logger with its
// outputs, formats and levels replaces this body.

namespace {

int initialStderrLevel()
{
    const char* value = std::getenv("ZU_LOG_LEVEL");
    return value ? std::atoi(value) : 2;
}

} // namespace

std::atomic<int32_t> gNLogEnabledLevel { initialStderrLevel() };

void NLogSetStderrLevel(int level)
{
    gNLogEnabledLevel.store(level, std::memory_order_relaxed);
}

int NLogStderrLevel()
{
    return gNLogEnabledLevel.load(std::memory_order_relaxed);
}

void NLogV(const char* module, const void* object, int level, const char* format, va_list arguments)
{
    if (!NLogIsEnabled(level))
        return;
    NUTF8TextBuffer line;
    char prefix[64];
    char name[17] = {};
    snprintf(name, sizeof name, "%-16.16s", module ? module : "");
    int length = snprintf(prefix, sizeof prefix, "%08x [%s] [%p] ", unsigned(uintptr_t(pthread_self())), name, object);
    line.appendUTF8(prefix, size_t(length));
    if (format)
        line.appendFormatV(format, arguments);
    line.appendUTF8("\n", 1);
    ssize_t written = write(STDERR_FILENO, line.data(), line.length());
    (void)written;
}

void NLogVariadic(const char* module, const void* object, int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    NLogV(module, object, level, format, arguments);
    va_end(arguments);
}
