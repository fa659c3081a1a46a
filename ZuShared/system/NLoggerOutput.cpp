#include "ZuShared/system/NLoggerOutput.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ZuShared/collections/NDate.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NUTF8.h"
#include "ZuShared/text/NUTF8TextBuffer.h"

namespace {

// Calendar fields of one second, cached per thread: the C library's local
// time conversion takes a process-wide lock, and most records of a thread
// fall into the second of its previous record.
struct LoggerCalendar {
    int64_t second = INT64_MIN;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, seconds = 0;
};

const LoggerCalendar& loggerCalendar(double time, bool utc)
{
    thread_local LoggerCalendar cache[2];
    LoggerCalendar& entry = cache[utc ? 1 : 0];
    double whole = std::floor(time);
    int64_t second = int64_t(whole);
    if (entry.second != second) {
        NDate::componentsFromSeconds(utc, &entry.day, &entry.month, &entry.year, &entry.hour, &entry.minute, whole,
            &entry.seconds, nullptr);
        entry.second = second;
    }
    return entry;
}

int loggerMilliseconds(double time)
{
    int value = int((time - std::floor(time)) * 1000.0);
    return value < 0 ? 0 : value > 999 ? 999 : value;
}

// Writes `value` as exactly `digits` decimal digits (values are in range).
char* loggerDigits(char* out, int value, int digits)
{
    if (value < 0)
        value = 0;
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

char* loggerHex(char* out, uint64_t value, int minimumDigits)
{
    static const char kDigits[] = "0123456789abcdef";
    char reversed[16];
    int count = 0;
    do {
        reversed[count++] = kDigits[value & 15];
        value >>= 4;
    } while (value);
    while (count < minimumDigits)
        reversed[count++] = '0';
    while (count)
        *out++ = reversed[--count];
    return out;
}

char* loggerDecimal(char* out, uint64_t value)
{
    char reversed[20];
    int count = 0;
    do {
        reversed[count++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (count)
        *out++ = reversed[--count];
    return out;
}

// "YYYY-MM-DD HH:MM:SS.mmm" (separator ' ') or "...T...Z" forms.
char* loggerDateTime(char* out, const LoggerCalendar& calendar, int milliseconds, char separator)
{
    out = loggerDigits(out, calendar.year, 4);
    *out++ = '-';
    out = loggerDigits(out, calendar.month, 2);
    *out++ = '-';
    out = loggerDigits(out, calendar.day, 2);
    *out++ = separator;
    out = loggerDigits(out, calendar.hour, 2);
    *out++ = ':';
    out = loggerDigits(out, calendar.minute, 2);
    *out++ = ':';
    out = loggerDigits(out, calendar.seconds, 2);
    *out++ = '.';
    return loggerDigits(out, milliseconds, 3);
}

uint32_t loggerThreadLow32(pthread_t thread)
{
    uint64_t value = 0;
    std::memcpy(&value, &thread, sizeof thread < sizeof value ? sizeof thread : sizeof value);
    return uint32_t(value);
}

// The well-formed prefix of at most `limit` bytes, never cutting a
// character.
size_t loggerModulePrefix(const char* module, size_t limit)
{
    size_t length = strnlen(module, limit);
    return size_t(NUTF8ValidPrefixLength(reinterpret_cast<const uint8_t*>(module), int64_t(length)));
}

void loggerPlainLine(const NLogRecord& record, const NLogLineFields& fields, const char* message,
    size_t messageLength, NUTF8TextBuffer& line)
{
    // Everything before the message is ASCII and short.
    char prefix[128];
    char* out = prefix;
    if (fields.time || fields.date) {
        bool bracket = !fields.module;
        if (bracket)
            *out++ = '[';
        if (fields.time) {
            const LoggerCalendar& calendar = loggerCalendar(record.time, false);
            int milliseconds = loggerMilliseconds(record.time);
            if (fields.date) {
                out = loggerDateTime(out, calendar, milliseconds, ' ');
            } else {
                out = loggerDigits(out, calendar.hour, 2);
                *out++ = ':';
                out = loggerDigits(out, calendar.minute, 2);
                *out++ = ':';
                out = loggerDigits(out, calendar.seconds, 2);
                *out++ = '.';
                out = loggerDigits(out, milliseconds, 3);
            }
        }
        if (bracket)
            *out++ = ']';
        *out++ = ' ';
    }
    if (fields.thread) {
        out = loggerHex(out, loggerThreadLow32(record.thread), 8);
        *out++ = ' ';
    }
    line.writeASCII(prefix, size_t(out - prefix));
    out = prefix;
    if (record.module && fields.module) {
        // The module in a 16-byte column: a shorter one is padded with
        // spaces, a longer one cut; an empty one stays empty.
        size_t length = loggerModulePrefix(record.module, 16);
        line.writeASCII("[", 1);
        line.writeUTF8(reinterpret_cast<const uint8_t*>(record.module), length);
        if (record.module[0])
            line.writeRepeated(' ', 16 - length);
        line.writeASCII("] ", 2);
    }
    if (record.object && fields.object) {
        *out++ = '[';
        out = loggerHex(out, uint64_t(reinterpret_cast<uintptr_t>(record.object)), 1);
        *out++ = ']';
        *out++ = ' ';
    }
    line.writeASCII(prefix, size_t(out - prefix));
    line.writeUTF8(reinterpret_cast<const uint8_t*>(message), messageLength);
}

// A JSON string's contents. In the message a tab or line feed becomes a
// space and a carriage return goes, so the record stays on its line.
void loggerJSONEscape(const char* text, size_t length, bool flattenLines, NUTF8TextBuffer& line)
{
    static const char kHex[] = "0123456789ABCDEF";
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t runStart = 0;
    size_t at = 0;
    auto flush = [&](size_t end) {
        if (end > runStart)
            line.writeASCII(text + runStart, end - runStart);
    };
    auto unitEscape = [&](uint32_t unit) {
        char escape[6] = { '\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
            kHex[unit & 15] };
        line.writeASCII(escape, 6);
    };
    while (at < length) {
        uint8_t byte = bytes[at];
        if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
            ++at;
            continue;
        }
        flush(at);
        if (byte < 0x80) {
            ++at;
            if (byte == '"')
                line.writeASCII("\\\"", 2);
            else if (byte == '\\')
                line.writeASCII("\\\\", 2);
            else if (flattenLines && (byte == '\t' || byte == '\n'))
                line.writeASCII(" ", 1);
            else if (flattenLines && byte == '\r')
                ;
            else
                unitEscape(byte);
            runStart = at;
            continue;
        }
        uint32_t codePoint = 0;
        int sequence = NUTF8DecodeSequence(bytes + at, int64_t(length - at), &codePoint);
        if (sequence <= 0) {
            // Not UTF-8 (only a module tag can be): one replacement character.
            codePoint = 0xFFFD;
            sequence = 1;
        }
        at += size_t(sequence);
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            unitEscape(0xD800 + (codePoint >> 10));
            unitEscape(0xDC00 + (codePoint & 0x3FF));
        } else {
            unitEscape(codePoint);
        }
        runStart = at;
    }
    flush(at);
}

void loggerJSONLine(const NLogRecord& record, const NLogLineFields& fields, const char* message,
    size_t messageLength, NUTF8TextBuffer& line)
{
    bool first = true;
    auto key = [&](const char* name) {
        line.writeASCII(first ? "{\"" : ",\"", 2);
        line.writeASCII(name, strlen(name));
        line.writeASCII("\":", 2);
        first = false;
    };
    if (fields.module && record.module) {
        key("module");
        line.writeASCII("\"", 1);
        loggerJSONEscape(record.module, strlen(record.module), false, line);
        line.writeASCII("\"", 1);
    }
    if (const char* name = NLogLevelName(record.level)) {
        key("level");
        line.writeASCII("\"", 1);
        line.writeASCII(name, strlen(name));
        line.writeASCII("\"", 1);
    }
    char buffer[64];
    if (fields.time || fields.date) {
        key("time");
        char* out = buffer;
        *out++ = '"';
        out = loggerDateTime(out, loggerCalendar(record.time, true), loggerMilliseconds(record.time), 'T');
        *out++ = 'Z';
        *out++ = '"';
        line.writeASCII(buffer, size_t(out - buffer));
    }
    if (fields.thread) {
        key("thread");
        char* out = loggerDecimal(buffer, loggerThreadLow32(record.thread));
        line.writeASCII(buffer, size_t(out - buffer));
    }
    if (fields.object && record.object) {
        key("this");
        char* out = buffer;
        *out++ = '"';
        out = loggerHex(out, uint64_t(reinterpret_cast<uintptr_t>(record.object)), 1);
        *out++ = '"';
        line.writeASCII(buffer, size_t(out - buffer));
    }
    key("msg");
    line.writeASCII("\"", 1);
    loggerJSONEscape(message, messageLength, true, line);
    line.writeASCII("\"}", 2);
}

} // namespace

const char* NLogLevelName(int32_t level)
{
    switch (level) {
    case kNLogLevelNone:
        return "none";
    case kNLogLevelWarn:
        return "warn";
    case kNLogLevelInfo:
        return "info";
    case kNLogLevelDebug:
        return "debug";
    default:
        return nullptr;
    }
}

void NLogBeginMessage(const NLogRecord& record, size_t limit, NUTF8TextBuffer& message)
{
    // Argument values come from everywhere, peers included: in a plain line
    // their control characters are escaped, so every record stays one line
    // of its own. A JSON line keeps them: its own escaping writes every one
    // of them as an escape and turns tabs and line feeds into spaces.
    message.setEscapesValueControls(!record.json);
    message.setLimit(limit);
}

void NLogFormatMessage(const NLogRecord& record, const char* format, va_list arguments, NUTF8TextBuffer& message)
{
    NLogBeginMessage(record, kNLogMostMessageBytes, message);
    va_list copy;
    va_copy(copy, arguments);
    message.appendFormatV(format, copy);
    va_end(copy);
    NLogEndMessage(message);
}

void NLogEndMessage(NUTF8TextBuffer& message)
{
    if (!message.cutBytes())
        return;
    message.setLimit(0);
    // The message's length as formatted, before its values' escapes: the
    // bytes kept and the bytes cut in one measure.
    char note[64];
    int length = snprintf(note, sizeof note, " ... [cut: the message had %llu bytes]",
        static_cast<unsigned long long>(message.formattedLength()));
    if (length > 0)
        message.writeASCII(note, size_t(length) < sizeof note ? size_t(length) : sizeof note - 1);
}

void NLogFormatLine(const NLogRecord& record, const NLogLineFields& fields, const char* message,
    size_t messageLength, NUTF8TextBuffer& line)
{
    if (record.json)
        loggerJSONLine(record, fields, message, messageLength, line);
    else
        loggerPlainLine(record, fields, message, messageLength, line);
}

NLoggerOutput::NLoggerOutput(int32_t level, const NLogLineFields& fields)
    : m_level(level)
    , m_showTime(fields.time)
    , m_showDate(fields.date)
    , m_showThread(fields.thread)
    , m_showModule(fields.module)
    , m_showObject(fields.object)
{
}

NLoggerOutput::~NLoggerOutput() = default;

void NLoggerOutput::setLevel(int32_t level)
{
    m_level.store(level);
    NLoggerOutputLevelChanged(level);
}

NLogLineFields NLoggerOutput::fields() const
{
    NLogLineFields fields;
    fields.time = showTime();
    fields.date = showDate();
    fields.thread = showThread();
    fields.module = showModule();
    fields.object = showObject();
    return fields;
}

void NLoggerOutput::write(const NLogRecord& record, const char* format, va_list arguments)
{
    if (!wants(record.level))
        return;
    NUTF8TextBuffer message;
    NLogFormatMessage(record, format, arguments, message);
    NLogRecord formatted = record;
    formatted.message = &message;
    NUTF8TextBuffer line;
    NLogFormatLine(formatted, fields(), message.data(), message.length(), line);
    line.writeASCII("\n", 1);
    writeLine(formatted, line.data(), line.length());
}
