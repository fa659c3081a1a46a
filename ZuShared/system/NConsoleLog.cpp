#include "ZuShared/system/NConsoleLog.h"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/stream/NFileOutputStream.h"
#include "ZuShared/text/MTextOutput.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NTextToStream.h"
#include "ZuShared/text/NUTF8TextBuffer.h"

namespace {

std::atomic<int32_t> gConsoleLevel { 3 };

// The console, made once and never released: code that runs while the
// process exits (static destructors among it) may still print.
std::atomic<MTextOutput*> gConsoleOutput { nullptr };
pthread_mutex_t gConsoleMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
bool gConsoleCreating = false; // under gConsoleMutex

// Outputs replaced by NConsoleSetStream, kept alive for lines already on
// their way to them; reachable, so leak checkers do not count them.
std::vector<MTextOutput*>* gRetiredOutputs = nullptr; // under gConsoleMutex

MTextOutput* consoleOutput()
{
    MTextOutput* console = gConsoleOutput.load(std::memory_order_acquire);
    if (console)
        return console;
    pthread_mutex_lock(&gConsoleMutex);
    console = gConsoleOutput.load(std::memory_order_relaxed);
    // Making the console may print (a failing handle logs); such a call on
    // this thread finds no console yet and prints nothing.
    if (!console && !gConsoleCreating) {
        gConsoleCreating = true;
        NSmartPtr<NFileOutputStream> stream;
        NFileOutputStream::standardOutput(stream);
        NSmartPtr<NTextToStream> text = NMakeObject<NTextToStream>();
        (void)text->setStream(stream);
        console = static_cast<MTextOutput*>(text.leak());
        gConsoleOutput.store(console, std::memory_order_release);
        gConsoleCreating = false;
    }
    pthread_mutex_unlock(&gConsoleMutex);
    return console;
}

void consoleWrite(const NUTF8TextBuffer& text)
{
    if (MTextOutput* console = consoleOutput())
        (void)console->writeUTF8Bytes(text.data(), text.length());
}

// "HH:MM:SS.mmm " in local time.
void consoleTimeStamp(NUTF8TextBuffer& text)
{
    double now = NDate::absoluteNow();
    double whole = std::floor(now);
    int hour = 0, minute = 0, second = 0;
    NDate::componentsFromSeconds(false, nullptr, nullptr, nullptr, &hour, &minute, whole, &second, nullptr);
    int milliseconds = int((now - whole) * 1000.0);
    char stamp[32];
    int length = snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", hour, minute, second, milliseconds);
    text.writeASCII(stamp, size_t(length));
}

bool consolePrintable(uint8_t byte)
{
    return byte >= 0x20 && byte < 0x7F;
}

} // namespace

int32_t NConsoleLevel()
{
    return gConsoleLevel.load(std::memory_order_relaxed);
}

void NConsoleSetLevel(int32_t level)
{
    gConsoleLevel.store(level, std::memory_order_relaxed);
}

void NConsole(NSmartPtr<MTextOutput>& out)
{
    out = consoleOutput();
}

void NConsoleSetStream(NOutputStream* stream)
{
    NSmartPtr<NOutputStream> target = stream;
    if (!target) {
        NSmartPtr<NFileOutputStream> standard;
        NFileOutputStream::standardOutput(standard);
        target = standard.get();
    }
    NSmartPtr<NTextToStream> text = NMakeObject<NTextToStream>();
    (void)text->setStream(target);
    pthread_mutex_lock(&gConsoleMutex);
    MTextOutput* previous = gConsoleOutput.exchange(static_cast<MTextOutput*>(text.leak()), std::memory_order_acq_rel);
    if (previous) {
        if (!gRetiredOutputs)
            gRetiredOutputs = new std::vector<MTextOutput*>();
        gRetiredOutputs->push_back(previous);
    }
    pthread_mutex_unlock(&gConsoleMutex);
}

void NConsoleLogV(NString* format, va_list arguments)
{
    NUTF8TextBuffer text;
    consoleTimeStamp(text);
    if (format) {
        va_list copy;
        va_copy(copy, arguments);
        NStringFormatEngine::formatUnits(text, format->characters(), size_t(format->length()), copy);
        va_end(copy);
    }
    text.writeASCII("\n", 1);
    consoleWrite(text);
}

void NConsoleLogCV(const char* format, va_list arguments)
{
    NUTF8TextBuffer text;
    consoleTimeStamp(text);
    va_list copy;
    va_copy(copy, arguments);
    text.appendFormatV(format, copy);
    va_end(copy);
    text.writeASCII("\n", 1);
    consoleWrite(text);
}

void NConsoleLogVariadic(NString* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    NConsoleLogV(format, arguments);
    va_end(arguments);
}

void NConsoleLogCVariadic(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    NConsoleLogCV(format, arguments);
    va_end(arguments);
}

void NConsolePrintObject(NObject* object)
{
    NUTF8TextBuffer text;
    if (!object) {
        text.writeASCII("NULL", 4);
    } else {
        NSmartPtr<NString> description;
        object->description(description);
        text.appendString(description);
    }
    consoleWrite(text);
}

void NConsoleWriteString(NString* string)
{
    NUTF8TextBuffer text;
    text.appendString(string);
    consoleWrite(text);
}

void NConsoleWriteLine(const char* text)
{
    NUTF8TextBuffer line;
    if (text)
        line.appendUTF8(text, strlen(text));
    line.writeASCII("\n", 1);
    consoleWrite(line);
}

void NConsoleHexDump(const void* bytes, uint64_t length)
{
    NConsoleHexDumpAtLevel(bytes, length, 2);
}

void NConsoleHexDumpAtLevel(const void* bytes, uint64_t length, int32_t level)
{
    if (!bytes || !length || NConsoleLevel() < level)
        return;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    for (uint64_t offset = 0; offset < length; offset += 16) {
        uint64_t count = length - offset < 16 ? length - offset : 16;
        // The system's formatter ignores precisions on %X: the C library's
        // formats the fields.
        char line[128];
        int used = snprintf(line, sizeof line, "%4.4llX  ", static_cast<unsigned long long>(offset));
        for (uint64_t i = 0; i < count; ++i) {
            used += snprintf(line + used, sizeof line - size_t(used), "%2.2X", data[offset + i]);
            if (i % 4 == 3)
                line[used++] = ' ';
        }
        line[used++] = ' ';
        for (uint64_t i = 0; i < count; ++i)
            line[used++] = consolePrintable(data[offset + i]) ? char(data[offset + i]) : '.';
        line[used] = 0;
        NConsoleWriteLine(line);
    }
}

void NConsoleHexDumpData(NData* data)
{
    if (data)
        NConsoleHexDump(data->bytes(), data->length());
}

void NAssertFormatVariadic(bool condition, const char* file, int line, const char* format, ...)
{
    if (condition)
        return;
    NConsoleLogC("ASSERTION FAILED at %s:%d:", file, line);
    NUTF8TextBuffer text;
    va_list arguments;
    va_start(arguments, format);
    text.appendFormatV(format, arguments);
    va_end(arguments);
    text.writeASCII("\n", 1);
    consoleWrite(text);
}

void NAssert(bool condition, const char* file, int line)
{
    if (!condition)
        NConsoleLogC("ASSERTION FAILED at %s:%d", file, line);
}

NScopedTimer::NScopedTimer(const char* label)
    : m_label(label)
    , m_start(NDate::absoluteNow())
{
}

NScopedTimer::~NScopedTimer()
{
    if (NConsoleLevel() >= 3)
        NConsoleLogC("%s timeout %f", m_label, NDate::absoluteNow() - m_start);
}
