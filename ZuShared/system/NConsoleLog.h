#pragma once

#include <cstdarg>
#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/text/NStringFormatEngine.h"

class MTextOutput;
class NOutputStream;
class NData;
class NString;

// Low-level diagnostics on standard output, apart from the logger: time-
// stamped lines, object descriptions, hex dumps, failed assertions and
// elapsed times. The logger's debug output writes through the same console.
//
// The console is made on first use (safely from any thread) and lives for
// the whole process. It has no lock of its own: each call below builds its
// text first and writes it with one write, so lines of different threads
// do not mix.

// The process-wide console level, 3 unless changed: hex dumps print when it
// is at least their level (2 for NConsoleHexDump), elapsed-time reports
// when it is at least 3.
int32_t NConsoleLevel();
void NConsoleSetLevel(int32_t level);

// The console output, retained; null only while it is being made on the
// calling thread.
void NConsole(NSmartPtr<MTextOutput>& out);
// From now on console lines go to `stream` (null: standard output again).
// A program whose standard output belongs to something else, such as a
// renderer that queues what its reader has not taken yet, hands the console
// to it this way, so that a line never waits for a reader. An output that
// is replaced stays alive: a line being written on another thread may still
// reach it.
void NConsoleSetStream(NOutputStream* stream);

void NConsoleLogVariadic(NString* format, ...);
void NConsoleLogCVariadic(const char* format, ...);
void NConsoleLogV(NString* format, va_list arguments);
void NConsoleLogCV(const char* format, va_list arguments);

// One line: "HH:MM:SS.mmm " (local time), the formatted text, a line feed.
template<typename... Arguments>
inline void NConsoleLog(NString* format, const Arguments&... arguments)
{
    NConsoleLogVariadic(format, NFormatPass(arguments)...);
}
// The same with a UTF-8 C format.
template<typename... Arguments>
inline void NConsoleLogC(const char* format, const Arguments&... arguments)
{
    NConsoleLogCVariadic(format, NFormatPass(arguments)...);
}

// The object's description, or "NULL", without a line end.
void NConsolePrintObject(NObject* object);
// The string, without a line end.
void NConsoleWriteString(NString* string);
// The UTF-8 text and a line feed.
void NConsoleWriteLine(const char* text);

// Hex dump lines of 16 bytes: the offset as "%4.4X", two spaces, the bytes
// as upper-case pairs with a space after every fourth, one space, the bytes
// as characters ("." for what is not printable ASCII). Nothing for null
// bytes or length 0, or while NConsoleLevel is below the level.
void NConsoleHexDump(const void* bytes, uint64_t length);
void NConsoleHexDumpAtLevel(const void* bytes, uint64_t length, int32_t level);
void NConsoleHexDumpData(NData* data);

void NAssertFormatVariadic(bool condition, const char* file, int line, const char* format, ...);

// A failed condition prints "ASSERTION FAILED at file:line:" as a console
// line, then the formatted message on a line of its own; the program goes
// on.
template<typename... Arguments>
inline void NAssertFormat(bool condition, const char* file, int line, const char* format,
    const Arguments&... arguments)
{
    if (!condition)
        NAssertFormatVariadic(false, file, line, format, NFormatPass(arguments)...);
}
// A failed condition prints "ASSERTION FAILED at file:line" as a console
// line.
void NAssert(bool condition, const char* file, int line);

// Reports on the console how long a scope took: "label timeout seconds",
// when NConsoleLevel is 3 or more.
class NScopedTimer {
public:
    // The label is not copied: a literal, or text that outlives the timer.
    explicit NScopedTimer(const char* label);
    ~NScopedTimer();
    NScopedTimer(const NScopedTimer&) = delete;
    NScopedTimer& operator=(const NScopedTimer&) = delete;

private:
    const char* m_label;
    double m_start;
};
