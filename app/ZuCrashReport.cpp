#include "app/ZuCrashReport.h"

#include <dlfcn.h>
#include <signal.h>

#define kModule "CrashHandler"

namespace {

struct ZuCrashCodeName {
    int signal;
    int code;
    const char* name;
};

// The codes of the six fatal signals as the kernel numbers them.
constexpr ZuCrashCodeName kCrashCodeNames[] = {
    { SIGILL, ILL_ILLOPC, "ILL_ILLOPC" },
    { SIGILL, ILL_ILLOPN, "ILL_ILLOPN" },
    { SIGILL, ILL_ILLADR, "ILL_ILLADR" },
    { SIGILL, ILL_ILLTRP, "ILL_ILLTRP" },
    { SIGILL, ILL_PRVOPC, "ILL_PRVOPC" },
    { SIGILL, ILL_PRVREG, "ILL_PRVREG" },
    { SIGILL, ILL_COPROC, "ILL_COPROC" },
    { SIGILL, ILL_BADSTK, "ILL_BADSTK" },
    { SIGFPE, FPE_INTDIV, "FPE_INTDIV" },
    { SIGFPE, FPE_INTOVF, "FPE_INTOVF" },
    { SIGFPE, FPE_FLTDIV, "FPE_FLTDIV" },
    { SIGFPE, FPE_FLTOVF, "FPE_FLTOVF" },
    { SIGFPE, FPE_FLTUND, "FPE_FLTUND" },
    { SIGFPE, FPE_FLTRES, "FPE_FLTRES" },
    { SIGFPE, FPE_FLTINV, "FPE_FLTINV" },
    { SIGFPE, FPE_FLTSUB, "FPE_FLTSUB" },
    { SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR" },
    { SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR" },
    { SIGBUS, BUS_ADRALN, "BUS_ADRALN" },
    { SIGBUS, BUS_ADRERR, "BUS_ADRERR" },
    { SIGBUS, BUS_OBJERR, "BUS_OBJERR" },
    { SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT" },
    { SIGTRAP, TRAP_TRACE, "TRAP_TRACE" },
};

// Linux's numbering, index = signal number.
constexpr const char* kCrashSignalNames[] = {
    nullptr, "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGKILL",
    "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",
    "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG", "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF",
    "SIGWINCH", "SIGIO", "SIGPWR", "SIGSYS",
};
static_assert(SIGBUS == 7 && SIGSEGV == 11 && SIGSYS == 31, "Linux's signal numbers");

struct ZuCrashRegister {
    const char* name;
    int index;
    // Bits of the register within the context's word: cs, fs and gs share one.
    int shift;
    uint64_t mask;
};

constexpr uint64_t kCrashWholeRegister = ~uint64_t(0);

// Linux packs cs, gs and fs (16 bits each, in that order) into REG_CSGSFS.
constexpr ZuCrashRegister kCrashRegisters[] = {
    { "rax", REG_RAX, 0, kCrashWholeRegister },
    { "rbx", REG_RBX, 0, kCrashWholeRegister },
    { "rcx", REG_RCX, 0, kCrashWholeRegister },
    { "rdx", REG_RDX, 0, kCrashWholeRegister },
    { "rdi", REG_RDI, 0, kCrashWholeRegister },
    { "rsi", REG_RSI, 0, kCrashWholeRegister },
    { "rbp", REG_RBP, 0, kCrashWholeRegister },
    { "rsp", REG_RSP, 0, kCrashWholeRegister },
    { "r10", REG_R10, 0, kCrashWholeRegister },
    { "r11", REG_R11, 0, kCrashWholeRegister },
    { "r12", REG_R12, 0, kCrashWholeRegister },
    { "r13", REG_R13, 0, kCrashWholeRegister },
    { "r14", REG_R14, 0, kCrashWholeRegister },
    { "r15", REG_R15, 0, kCrashWholeRegister },
    { "rip", REG_RIP, 0, kCrashWholeRegister },
    { "rflags", REG_EFL, 0, kCrashWholeRegister },
    { "cs", REG_CSGSFS, 0, 0xFFFF },
    { "fs", REG_CSGSFS, 32, 0xFFFF },
    { "gs", REG_CSGSFS, 16, 0xFFFF },
};

size_t crashTextLength(const char* text)
{
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

} // namespace

ZuCrashReport::ZuCrashReport(char* buffer, size_t capacity)
    : m_buffer(buffer)
    , m_capacity(capacity)
{
    clear();
}

void ZuCrashReport::clear()
{
    m_length = 0;
    m_truncated = false;
    if (m_capacity)
        m_buffer[0] = 0;
}

void ZuCrashReport::append(const char* text)
{
    if (!text)
        text = "(null)";
    append(text, crashTextLength(text));
}

void ZuCrashReport::append(const char* text, size_t length)
{
    if (!m_capacity)
        return;
    size_t room = m_capacity - 1 - m_length;
    if (length > room) {
        length = room;
        m_truncated = true;
    }
    for (size_t i = 0; i < length; ++i)
        m_buffer[m_length + i] = text[i];
    m_length += length;
    m_buffer[m_length] = 0;
}

void ZuCrashReport::appendChar(char c)
{
    append(&c, 1);
}

void ZuCrashReport::appendDecimal(int64_t value, int width)
{
    char digits[24];
    size_t count = 0;
    // Through the unsigned value, so the most negative number has its digits.
    uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    do {
        digits[sizeof digits - 1 - count++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        digits[sizeof digits - 1 - count++] = '-';
    bool left = width < 0;
    size_t field = size_t(left ? -int64_t(width) : width);
    if (!left) {
        for (size_t i = count; i < field; ++i)
            appendChar(' ');
    }
    append(digits + sizeof digits - count, count);
    if (left) {
        for (size_t i = count; i < field; ++i)
            appendChar(' ');
    }
}

void ZuCrashReport::appendUnsigned(uint64_t value)
{
    char digits[24];
    size_t count = 0;
    do {
        digits[sizeof digits - 1 - count++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    append(digits + sizeof digits - count, count);
}

void ZuCrashReport::appendHex(uint64_t value, int digits)
{
    char text[16];
    size_t count = 0;
    do {
        text[sizeof text - 1 - count++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value);
    for (size_t i = count; i < size_t(digits > 16 ? 16 : digits); ++i)
        appendChar('0');
    append(text + sizeof text - count, count);
}

void ZuCrashReport::appendNameOrNumber(const char* name, int number)
{
    if (name) {
        append(name);
        return;
    }
    appendChar('#');
    appendDecimal(number);
}

void ZuCrashReport::appendProcessBlock(const ZuCrashProcessFacts& facts)
{
    append("Process:         ");
    append(facts.name);
    appendChar('[');
    appendDecimal(facts.pid);
    append("]\nPath:            ");
    append(facts.path ? facts.path : "NULL");
    append("\nIdentifier:      ");
    append(facts.identifier ? facts.identifier : "NULL");
    append("\nVersion:         ");
    append(facts.version);
    append("\nCode type:       X86-64 (Native)\nParent process:  ");
    append(facts.parentName);
    appendChar('[');
    appendDecimal(facts.parentPid);
    append("]\n\n");
}

void ZuCrashReport::appendDateBlock(const char* dateTime, const char* osName)
{
    append("Date/Time: ");
    append(dateTime);
    append("\nOS Version: Mac OS X ");
    append(osName ? osName : "(unknown)");
    append("\n\n");
}

void ZuCrashReport::appendExceptionBlock(const char* name, const char* reason)
{
    append("Exception: ");
    append(name);
    append("\nReason: ");
    append(reason);
    append("\n\n");
}

void ZuCrashReport::appendExceptionType(int signal, int code, uint64_t faultAddress)
{
    append("Exception type: ");
    appendNameOrNumber(signalName(signal), signal);
    append("\nException Codes: ");
    appendNameOrNumber(signalCodeName(signal, code), code);
    append(" at 0x");
    appendHex(faultAddress, 16);
    append("\n\n");
}

void ZuCrashReport::appendRegisters(const mcontext_t& context)
{
    append("Crashed thread registers:\n");
    for (const ZuCrashRegister& r : kCrashRegisters) {
        append(r.name);
        append(": 0x");
        appendHex((uint64_t(context.gregs[r.index]) >> r.shift) & r.mask, 16);
        appendChar('\n');
    }
}

void ZuCrashReport::appendThreadHeader(uint32_t index, pid_t thread, bool crashed)
{
    append("\nThread #");
    appendUnsigned(index);
    append(" (0x");
    appendHex(uint32_t(thread));
    append(crashed ? ") Crashed:\n" : "):\n");
}

void ZuCrashReport::appendFrame(int32_t index, uint64_t address)
{
    appendDecimal(index, -3);
    append(" 0x");
    appendHex(address, 16);
    // dladdr takes the dynamic loader's lock; the program links with
    // -rdynamic so that its own functions have names here.
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_sname
        && crashTextLength(info.dli_sname) <= kMaxSymbolName) {
        appendChar(' ');
        append(info.dli_sname);
        append(" + ");
        appendUnsigned(address - uint64_t(reinterpret_cast<uintptr_t>(info.dli_saddr)));
        appendChar('\n');
        return;
    }
    append(" ---\n");
}

void ZuCrashReport::appendBinaryImages(const ZuCrashBinaryImage& image)
{
    append("\nBinary Images:\n");
    if (!image.start)
        return;
    append("0x");
    appendHex(image.start);
    append(" - 0x");
    appendHex(image.end);
    appendChar(' ');
    append(image.path);
    appendChar('\n');
}

const char* ZuCrashReport::signalName(int signal)
{
    constexpr int count = int(sizeof kCrashSignalNames / sizeof kCrashSignalNames[0]);
    if (signal <= 0 || signal >= count)
        return nullptr;
    return kCrashSignalNames[signal];
}

const char* ZuCrashReport::signalCodeName(int signal, int code)
{
    for (const ZuCrashCodeName& entry : kCrashCodeNames) {
        if (entry.signal == signal && entry.code == code)
            return entry.name;
    }
    return nullptr;
}
