#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

// The facts of the process block, all prepared before the crash except the
// command names, which are read from /proc when the report is written. A
// null text prints as the block expects for an unknown value.
struct ZuCrashProcessFacts {
    const char* name = nullptr;
    pid_t pid = 0;
    const char* path = nullptr;
    const char* identifier = nullptr;
    const char* version = nullptr;
    const char* parentName = nullptr;
    pid_t parentPid = 0;
};

// The main executable's mapped range: from its load address to the last
// byte of its code.
struct ZuCrashBinaryImage {
    uint64_t start = 0;
    uint64_t end = 0;
    const char* path = nullptr;
};

// A crash report being written into memory that was set aside in advance.
// Every operation is async-signal-safe (no allocation, no lock, no stdio),
// so the crash signal handler writes the whole report with it; text beyond
// the capacity is dropped and the text stays terminated by a zero byte.
//
// Not an NObject: it lives on a signal handler's stack. One thread at a time.
class ZuCrashReport {
public:
    // Room for capacity - 1 characters and the terminating zero.
    ZuCrashReport(char* buffer, size_t capacity);

    void clear();
    // A null text appends "(null)", as printf does for "%s".
    void append(const char* text);
    void append(const char* text, size_t length);
    void appendChar(char c);
    // printf's "%d" with a field width; a negative width justifies to the
    // left ("%-3d" is width -3).
    void appendDecimal(int64_t value, int width = 0);
    void appendUnsigned(uint64_t value);
    // Lower-case hexadecimal with at least `digits` digits, zero-filled:
    // "%x" and "%qx" are 1, "%016llx" and "%16.16qx" are 16.
    void appendHex(uint64_t value, int digits = 1);

    const char* text() const { return m_buffer; }
    size_t length() const { return m_length; }
    bool truncated() const { return m_truncated; }

    // The report's blocks, in the order a report has them.
    void appendProcessBlock(const ZuCrashProcessFacts& facts);
    // `dateTime` is the local time as "%F %T %z".
    void appendDateBlock(const char* dateTime, const char* osName);
    void appendExceptionBlock(const char* name, const char* reason);
    void appendExceptionType(int signal, int code, uint64_t faultAddress);
    // The 19 registers of the crashed thread, from its signal context.
    void appendRegisters(const mcontext_t& context);
    void appendThreadHeader(uint32_t index, pid_t thread, bool crashed);
    // One backtrace line: the address with the name of the symbol that
    // holds it (dladdr) and the distance from the symbol's start, or "---".
    void appendFrame(int32_t index, uint64_t address);
    void appendBinaryImages(const ZuCrashBinaryImage& image);

    // The signal's name in Linux's numbering (SIGHUP 1 to SIGSYS 31); null
    // for a number without one.
    static const char* signalName(int signal);
    // The name of a signal's code for the codes the fatal signals carry; null
    // for any other pair (raise() gives SI_TKILL, which has none).
    static const char* signalCodeName(int signal, int code);

    // Longer symbol names print as "---".
    static constexpr size_t kMaxSymbolName = 255;

private:
    // A name, or "#%d" with the number when it has none.
    void appendNameOrNumber(const char* name, int number);

    char* m_buffer;
    size_t m_capacity;
    size_t m_length = 0;
    bool m_truncated = false;
};
