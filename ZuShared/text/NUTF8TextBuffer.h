#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ZuShared/text/NStringFormatEngine.h"

class NString;

// UTF-8 text built by the formatter without a detour through UTF-16: a log
// line, a wire string. The first kInlineCapacity bytes live inside the
// object, so a short line formatted on the stack allocates nothing. Units
// that cannot be UTF-8 (a lone surrogate from %C, %S or a description) are
// written as U+FFFD. One owner, one thread.
class NUTF8TextBuffer final : public NFormatSink {
public:
    static constexpr size_t kInlineCapacity = 1024;

    NUTF8TextBuffer();
    ~NUTF8TextBuffer() override;
    NUTF8TextBuffer(const NUTF8TextBuffer&) = delete;
    NUTF8TextBuffer& operator=(const NUTF8TextBuffer&) = delete;

    // Formats a UTF-8 format onto the end (NStringFormatEngine); answers the
    // number of conversions made.
    template<typename... Arguments>
    int appendFormat(const char* format, const Arguments&... arguments)
    {
        return appendFormatVariadic(format, NFormatPass(arguments)...);
    }
    int appendFormatV(const char* format, va_list arguments);
    // The same over an argument array.
    int appendFormatWithArguments(const char* format, const NFormatArgument* arguments, size_t count);
    // Appends the well-formed UTF-8 prefix of the bytes.
    void appendUTF8(const char* text, size_t length);
    void appendString(NString* string);

    // With this set, the text of every conversion a format call makes (the
    // values of its arguments, not the format's own text) has its control
    // characters escaped as it is written: line feed, carriage return and
    // tab as "\n", "\r" and "\t", the other C0 controls and DEL as "\xHH",
    // the C1 controls (U+0080 to U+009F) as "\u00HH". For log lines, which
    // carry names and paths from outside: a line feed in one would begin a
    // line of the sender's making, and escape sequences would reach the
    // terminal that shows the log.
    void setEscapesValueControls(bool escapes) { m_escapesValueControls = escapes; }

    // With a limit (0: none), no more than `bytes` are kept: a write that
    // does not fit keeps the whole characters that do, every byte left out
    // is counted, and nothing after the first cut is kept (what is kept is
    // the text's beginning). For log lines, whose values may be as long as a peer
    // makes them: the text is cut as it is written, never held whole.
    // An escape is kept whole or cut whole, never cut inside.
    void setLimit(size_t bytes) { m_limit = bytes; }
    // The bytes left out since the last clear, as they would have been
    // written (a value's control character counts as its escape).
    uint64_t cutBytes() const { return m_cut; }
    // How long the text was as formatted, in one measure: its UTF-8 bytes
    // before any escaping, those cut included. For the note of a cut text.
    uint64_t formattedLength() const { return m_length - m_escapeGrowth + m_cutSource; }

    // Where the values of the first kMostValues conversions are in the text
    // (as written: escaped, and cut short or empty past a cut), with each
    // one's conversion letter: what a summary of log lines names.
    struct Value {
        size_t start = 0;
        size_t length = 0;
        char conversion = 0;
    };
    static constexpr size_t kMostValues = 8;
    size_t valueCount() const { return m_valueCount; }
    const Value& value(size_t index) const { return m_values[index]; }

    // The bytes, followed by a zero byte; valid until the next append.
    const char* data() const { return m_data; }
    size_t length() const { return m_length; }
    void clear();

    // NFormatSink
    void writeUnits(const NChar* units, size_t count) override;
    void writeUTF8(const uint8_t* bytes, size_t count) override;
    void writeASCII(const char* text, size_t count) override;
    void writeRepeated(NChar unit, size_t count) override;
    void writeString(NString* string) override;
    void beginConversion(char conversion) override;
    void endConversion() override;
    void endFormat() override;

private:
    int appendFormatVariadic(const char* format, ...);
    // Room for `more` bytes and the terminator.
    char* reserve(size_t more);
    void commit(size_t count);
    void flushPendingSurrogate();
    void writeReplacement();
    // Escapes the control characters of the bytes from `start` on.
    void escapeControlsFrom(size_t start);
    // How many of `count` bytes starting at `bytes` are kept under the
    // limit (whole characters); the rest is counted as cut.
    size_t keptOf(const uint8_t* bytes, size_t count);
    void writeUnitsKept(const NChar* units, size_t count);
    // Back within the limit after a write that ignored it.
    void cutToLimit();
    // Counts text left out: `sourceBytes` as formatted, `escapedBytes` as
    // it would have been written.
    void countCut(uint64_t sourceBytes, uint64_t escapedBytes);
    // Whether a value's control characters are being escaped now.
    bool escapingValue() const { return m_escapesValueControls && m_inConversion; }

    char* m_data;
    size_t m_length = 0;
    size_t m_capacity = kInlineCapacity; // bytes, the terminator's included
    NChar m_pendingHigh = 0; // a high surrogate waiting for its low half
    bool m_escapesValueControls = false;
    size_t m_conversionStart = 0; // where the current conversion's text began
    bool m_inConversion = false;
    char m_conversion = 0;
    Value m_values[kMostValues];
    size_t m_valueCount = 0;
    size_t m_limit = 0;
    uint64_t m_cut = 0;
    // The same bytes left out, counted as formatted (before escaping).
    uint64_t m_cutSource = 0;
    // The bytes the escapes kept add to the text.
    uint64_t m_escapeGrowth = 0;
    char m_inline[kInlineCapacity];
};
