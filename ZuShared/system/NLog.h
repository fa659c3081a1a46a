#pragma once

#include <cstdarg>

// Writes one log line under a module tag for an object (may be null). Levels:
// 0 none, 1 warn, 2 info, 3 debug.
void NLog(const char* module, const void* object, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void NLogV(const char* module, const void* object, int level, const char* format, va_list arguments);

// The most detailed level written to standard error.
void NLogSetStderrLevel(int level);
int NLogStderrLevel();
