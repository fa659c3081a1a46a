#include "ZuShared/system/NLog.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStdErr.h"

// Everything goes through until the shared logger exists and says what its
// outputs want.
std::atomic<int32_t> gNLogEnabledLevel { INT32_MAX };

void NLogV(const char* module, const void* object, int level, const char* format, va_list arguments)
{
    if (!NLogIsEnabled(level))
        return;
    if (NLogger* logger = NLogger::shared())
        logger->logv(level, module, object, format, arguments);
}

void NLogVariadic(const char* module, const void* object, int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    NLogV(module, object, level, format, arguments);
    va_end(arguments);
}

void NLogActionVariadic(const char* module, const void* object, const char* format, ...)
{
    // The prefix joins the format, not the result.
    std::string prefixed = "action: ";
    if (format)
        prefixed += format;
    va_list arguments;
    va_start(arguments, format);
    NLogV(module, object, kNLogLevelInfo, prefixed.c_str(), arguments);
    va_end(arguments);
}

void NLogObject(const char* module, const void* object, int level, NObject* value)
{
    NLog(module, object, level, "%N", value);
}

void NLogHexDump(const char* module, const void* object, int level, const void* bytes, uint64_t length)
{
    if (!bytes || !length || !NLogIsEnabled(level))
        return;
    NLogger* logger = NLogger::shared();
    if (!logger)
        return;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    for (uint64_t offset = 0; offset < length; offset += 16) {
        uint64_t count = length - offset < 16 ? length - offset : 16;
        // The system's formatter ignores precisions on %X: the C library's
        // formats the fields. The offset is part of the format, so that each
        // line of a dump is a kind of its own to a log that summarises
        // floods: a long dump is written whole.
        char format[32];
        snprintf(format, sizeof format, "%4.4llX  %%s", static_cast<unsigned long long>(offset));
        char line[128];
        int used = 0;
        for (uint64_t i = 0; i < count; ++i) {
            if (i && i % 4 == 0)
                line[used++] = ' ';
            used += snprintf(line + used, sizeof line - size_t(used), "%2.2X", data[offset + i]);
        }
        line[used++] = ' ';
        if (count % 4 == 0)
            line[used++] = ' ';
        bool lastPrintable = false;
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t byte = data[offset + i];
            lastPrintable = byte >= 0x20 && byte < 0x7F;
            line[used++] = lastPrintable ? char(byte) : '.';
        }
        if (lastPrintable)
            line[used++] = ' ';
        line[used] = 0;
        logger->log(level, module, object, format, line);
    }
}

void NLogSetStderrLevel(int level)
{
    NSmartPtr<NLogger> logger;
    NLogger::instance(logger);
    if (!logger)
        return;
    logger->setStdErrOutput(level > 0 ? NMakeObject<NLoggerOutputStdErr>(level).get() : nullptr);
}

int NLogStderrLevel()
{
    NSmartPtr<NLogger> logger;
    NLogger::instance(logger);
    NSmartPtr<NLoggerOutput> output;
    if (logger)
        logger->stdErrOutput(output);
    return output ? output->level() : 0;
}
