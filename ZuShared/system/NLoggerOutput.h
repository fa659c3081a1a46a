#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ZuShared/object/NObject.h"

class NUTF8TextBuffer;

// One logging call, stamped once and handed to every output. Outputs run on
// the calling thread, so one that wants the thread's name asks
// NThread::currentThreadName (no line prints it).
struct NLogRecord {
    double time = 0;                  // seconds since 2001-01-01 UTC, wall clock
    int32_t level = 0;
    const char* module = nullptr;     // the caller's tag, borrowed for the call
    const void* object = nullptr;     // the caller's object, only printed
    const char* format = nullptr;     // the caller's format, borrowed for the call: the line's kind
    pthread_t thread {};              // the calling thread
    bool json = false;                // write the JSON form
    // The formatted message, with where its values are, once it is made
    // (null before): what an output that summarises lines names.
    const NUTF8TextBuffer* message = nullptr;
};

// The longest message a line carries, in bytes. Values reach the log from
// everywhere, peers included, and may be megabytes long (a name in a
// message, a list of thousands of formats): beyond this a message is cut as
// it is formatted, and the line says how long it was.
constexpr size_t kNLogMostMessageBytes = 16384;

// The fields a line shows besides the message.
struct NLogLineFields {
    bool time = false;
    bool date = false;
    bool thread = false;
    bool module = false;
    bool object = false;
};

// Formats a record's message into `message`: the control characters of
// the values escaped unless the line is JSON (whose own escaping covers
// them), and cut after kNLogMostMessageBytes, followed then by
// " ... [cut: the message had N bytes]".
void NLogFormatMessage(const NLogRecord& record, const char* format, va_list arguments, NUTF8TextBuffer& message);
// The two halves of NLogFormatMessage around the formatting itself: the
// settings of an empty message buffer (escaping as the record's form needs,
// cut after `limit` bytes), and the note that ends a message that was cut.
void NLogBeginMessage(const NLogRecord& record, size_t limit, NUTF8TextBuffer& message);
void NLogEndMessage(NUTF8TextBuffer& message);

// "none", "warn", "info", "debug" for levels 0 to 3, null for others.
const char* NLogLevelName(int32_t level);

// Appends the line of a record to `line`, without a line end: the JSON form
// when record.json is set, otherwise the plain form. `message` is the
// formatted message, well-formed UTF-8.
//
// Plain: the stamp when time or date is shown (local "YYYY-MM-DD
// HH:MM:SS.mmm" with both, "HH:MM:SS.mmm" with time alone, nothing with date
// alone), bare when the module is shown and in brackets otherwise, then a
// space; the thread as "%08x " (low 32 bits); the module in 16 columns,
// "[module          ] " (cut after 16 bytes, at a character boundary); the
// object as "[%p] " (hex without "0x"); the message.
//
// JSON: {"module":…,"level":…,"time":…,"thread":…,"this":…,"msg":…} on one
// line, each member only when its field is shown (level when it has a name;
// module and this when the record has them). The time is UTC
// "YYYY-MM-DDTHH:MM:SS.mmmZ", the thread a number (low 32 bits), "this" the
// whole address in hex as a string. Strings escape '"' and '\', write
// characters above U+007F as \uXXXX (UTF-16 units) and every other control
// character as \u00XX, except that in the message a tab or line feed becomes
// a space and a carriage return is dropped, keeping one record on one line.
void NLogFormatLine(const NLogRecord& record, const NLogLineFields& fields, const char* message,
    size_t messageLength, NUTF8TextBuffer& line);

// The base of everything the logger writes to. An output has a level (it
// writes records whose level is at most its own) and the fields its lines
// show; both may be changed at any time from any thread and take effect
// with the next record.
//
// The logger formats each record's message once, builds each output's line
// outside any lock and calls writeLine; writeLine serialises what the
// output shares (a stream, a ring of lines) with the output's own lock, so
// lines never interleave. An output may log while it writes: its lock is
// recursive.
class NLoggerOutput : public NObject {
    N_CLASS(NLoggerOutput, NObject)
public:
    ~NLoggerOutput() override;

    int32_t level() const { return m_level.load(std::memory_order_relaxed); }
    void setLevel(int32_t level);
    bool wants(int32_t level) const { return level <= this->level(); }

    bool showTime() const { return m_showTime.load(std::memory_order_relaxed); }
    bool showDate() const { return m_showDate.load(std::memory_order_relaxed); }
    bool showThread() const { return m_showThread.load(std::memory_order_relaxed); }
    bool showModule() const { return m_showModule.load(std::memory_order_relaxed); }
    bool showObject() const { return m_showObject.load(std::memory_order_relaxed); }
    void setShowTime(bool show) { m_showTime.store(show, std::memory_order_relaxed); }
    void setShowDate(bool show) { m_showDate.store(show, std::memory_order_relaxed); }
    void setShowThread(bool show) { m_showThread.store(show, std::memory_order_relaxed); }
    void setShowModule(bool show) { m_showModule.store(show, std::memory_order_relaxed); }
    void setShowObject(bool show) { m_showObject.store(show, std::memory_order_relaxed); }
    NLogLineFields fields() const;

    // Writes one record's line. `line` ends with one line feed (the
    // outputs that keep lines drop it); it stays valid for the call only.
    virtual void writeLine(const NLogRecord& record, const char* line, size_t length) = 0;

    // Writes what the output still holds back (the counts of a flood's
    // lines not yet told). The logger calls it when the output leaves it
    // and when the program ends; any thread.
    virtual void flush() { }

    // The whole path for one output on its own: the level test, the message
    // from the format, the line, writeLine.
    void write(const NLogRecord& record, const char* format, va_list arguments);

protected:
    NLoggerOutput(int32_t level, const NLogLineFields& fields);

private:
    std::atomic<int32_t> m_level;
    std::atomic<bool> m_showTime;
    std::atomic<bool> m_showDate;
    std::atomic<bool> m_showThread;
    std::atomic<bool> m_showModule;
    std::atomic<bool> m_showObject;
};

// Tells the loggers that an output's level was set: a raised level takes
// effect at once, a lowered one when a logger next re-checks its outputs.
void NLoggerOutputLevelChanged(int32_t level);
