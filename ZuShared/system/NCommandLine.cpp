#include "ZuShared/system/NCommandLine.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStdErr.h"
#include "ZuShared/system/NLoggerOutputStdOut.h"
#include "ZuShared/text/NString.h"

#define kModule "NCommandLine"

N_REGISTER_CLASS_NAME(NCommandLine);

namespace {

const char kLogLevelUsage[] = "Usage: --nloglevel=[debug|info|warn|none]";
const char kLogFileUsage[] = "Usage: --nlogfile=[debug|info|warn|none],filename";

struct CommandLineLevelName {
    const char* name;
    int32_t level;
};

// Compared in this order.
const CommandLineLevelName kCommandLineLevelNames[] = {
    { "none", kNLogLevelNone },
    { "debug", kNLogLevelDebug },
    { "warn", kNLogLevelWarn },
    { "info", kNLogLevelInfo },
};

// Splits at every `separator`, keeping empty parts (a trailing separator
// gives an empty last part).
void commandLineSplit(NString* text, NChar separator, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    uint64_t start = 0;
    for (uint64_t i = 0; i <= text->length(); ++i) {
        if (i < text->length() && text->characters()[i] != separator)
            continue;
        NSmartPtr<NString> part;
        text->substringWithRange(start, i - start, part);
        out->addObject(part);
        start = i + 1;
    }
}

} // namespace

NCommandLine::NCommandLine()
{
    NMutableArray::create(m_arguments);
}

NCommandLine::~NCommandLine() = default;

void NCommandLine::sharedInstance(NSmartPtr<NCommandLine>& out)
{
    NClassFactory::sharedInstanceOf<NCommandLine>(out);
}

void NCommandLine::setArguments(int argc, const char* const* argv)
{
    m_arguments->removeAllObjects();
    m_programPath = nullptr;
    if (argc <= 0 || !argv)
        return;
    NString::withUTF8String(argv[0], m_programPath);
    for (int i = 1; i < argc; ++i) {
        NSmartPtr<NString> argument;
        NString::withUTF8String(argv[i], argument);
        if (argument)
            m_arguments->addObject(argument);
    }
}

void NCommandLine::setArguments(int argc, const NChar* const* argv)
{
    m_arguments->removeAllObjects();
    m_programPath = nullptr;
    if (argc <= 0 || !argv)
        return;
    if (argv[0])
        NString::withCharacters(argv[0], m_programPath);
    for (int i = 1; i < argc; ++i) {
        if (!argv[i])
            continue;
        NSmartPtr<NString> argument;
        NString::withCharacters(argv[i], argument);
        if (argument)
            m_arguments->addObject(argument);
    }
}

void NCommandLine::programPath(NSmartPtr<NString>& out)
{
    out = m_programPath;
}

void NCommandLine::arguments(NSmartPtr<NMutableArray>& out)
{
    out = m_arguments;
}

int32_t NCommandLine::parseLogLevel(NString* text, int32_t& level)
{
    if (!text)
        return -1;
    for (const CommandLineLevelName& entry : kCommandLineLevelNames) {
        if (text->compareCString(entry.name, kNStringEncodingUTF8) == 0) {
            level = entry.level;
            return 0;
        }
    }
    return -1;
}

bool NCommandLine::applyLogOptions(NLogger* logger, NString* stopArgument)
{
    bool recognised = false;
    for (uint64_t i = 0; i < m_arguments->count(); ++i) {
        NString* argument = NCast<NString>(m_arguments->objectAtIndexNoRetain(i));
        if (!argument)
            continue;
        if (stopArgument && argument->isEqual(stopArgument))
            break;
        if (applyLogOption(argument, logger))
            recognised = true;
    }
    return recognised;
}

bool NCommandLine::applyLogOption(NString* argument, NLogger* logger)
{
    if (!argument || !logger)
        return false;
    NSmartPtr<NMutableArray> parts;
    commandLineSplit(argument, u'=', parts);
    NSmartPtr<NString> name;
    NSmartPtr<NString> value;
    if (parts->count() >= 2) {
        name = NCast<NString>(parts->objectAtIndexNoRetain(0));
        value = NCast<NString>(parts->objectAtIndexNoRetain(1));
    } else {
        name = argument;
    }

    if (name->isEqual(NSTR("--nloglevel"))) {
        applyLogLevel(value, logger);
        return true;
    }
    if (name->isEqual(NSTR("--nlogfile"))) {
        applyLogFile(value, logger);
        return true;
    }
    if (name->isEqual(NSTR("--nlog:stderr")) || name->isEqual(NSTR("--nlog:stdout"))) {
        applyStandardStream(name, value, logger);
        return true;
    }
    if (name->isEqual(NSTR("--nlog:mutemodule"))) {
        applyMuteModule(value, logger);
        return true;
    }
    return false;
}

void NCommandLine::applyLogLevel(NString* value, NLogger* logger)
{
    if (!value) {
        NConsoleLogC(kLogLevelUsage);
        return;
    }
    // A value that names no level still sets the output, to debug.
    int32_t level = kNLogLevelDebug;
    int32_t parsed = parseLogLevel(value, level);
    logger->setDebugOutputLevel(level);
    if (parsed != 0)
        NConsoleLogC(kLogLevelUsage);
}

void NCommandLine::applyLogFile(NString* value, NLogger* logger)
{
    NSmartPtr<NMutableArray> parts;
    if (value)
        commandLineSplit(value, u',', parts);
    int32_t level = kNLogLevelDebug;
    if (!parts || parts->count() != 2 || parseLogLevel(NCast<NString>(parts->objectAtIndexNoRetain(0)), level) != 0) {
        NConsoleLogC(kLogFileUsage);
        return;
    }
    NString* path = NCast<NString>(parts->objectAtIndexNoRetain(1));
    NResult result = logger->addFileOutput(level, path);
    if (result.m_code < 0) {
        NConsoleLogC("Failed to open %N", path);
        NConsoleLogC(kLogFileUsage);
    }
}

void NCommandLine::applyStandardStream(NString* name, NString* value, NLogger* logger)
{
    bool standardError = name->isEqual(NSTR("--nlog:stderr"));
    if (!value) {
        NConsoleLogC("loglevel expected");
        return;
    }
    int32_t level = kNLogLevelDebug;
    if (parseLogLevel(value, level) != 0) {
        NConsoleLogC(standardError ? "bad argument to --nlog:stderr" : "bad argument to --nlog:stdout");
        return;
    }
    if (standardError) {
        NSmartPtr<NLoggerOutputStdErr> output = NMakeObject<NLoggerOutputStdErr>(level);
        logger->setStdErrOutput(output);
    } else {
        NSmartPtr<NLoggerOutputStdOut> output = NMakeObject<NLoggerOutputStdOut>(level);
        logger->setStdOutOutput(output);
    }
}

void NCommandLine::applyMuteModule(NString* value, NLogger* logger)
{
    if (!value || value->length() == 0) {
        NConsoleLogC("bad argument to --nlog:mutemodule");
        return;
    }
    logger->muteModule(value);
}
