#include "ZuShared/system/NLog.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// FIXME: a plain standard-error writer until the real logger with its
// outputs, formats and levels replaces this body.

namespace {

int initialStderrLevel()
{
    const char* value = std::getenv("ZU_LOG_LEVEL");
    return value ? std::atoi(value) : 2;
}

std::atomic<int> gStderrLevel { initialStderrLevel() };

} // namespace

void NLogSetStderrLevel(int level)
{
    gStderrLevel.store(level, std::memory_order_relaxed);
}

int NLogStderrLevel()
{
    return gStderrLevel.load(std::memory_order_relaxed);
}

void NLogV(const char* module, const void* object, int level, const char* format, va_list arguments)
{
    if (level > gStderrLevel.load(std::memory_order_relaxed))
        return;
    char message[2048];
    vsnprintf(message, sizeof message, format, arguments);
    char line[2200];
    int length = snprintf(line, sizeof line, "%08x [%-16.16s] [%p] %s\n",
        unsigned(uintptr_t(pthread_self())), module ? module : "", object, message);
    if (length > int(sizeof line) - 1)
        length = int(sizeof line) - 1;
    ssize_t written = write(STDERR_FILENO, line, size_t(length));
    (void)written;
}

void NLog(const char* module, const void* object, int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    NLogV(module, object, level, format, arguments);
    va_end(arguments);
}
