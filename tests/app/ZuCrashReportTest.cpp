#include "app/ZuCrashReport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string reportText(void (*write)(ZuCrashReport&))
{
    char buffer[4096];
    ZuCrashReport report(buffer, sizeof buffer);
    write(report);
    return std::string(report.text(), report.length());
}

} // namespace

// The handler cannot call printf; its own number formatting must write what
// printf writes for the report's formats.
TEST(ZuCrashReport, NumbersAsPrintfWritesThem)
{
    const int64_t signedValues[] = { 0, 7, -6, 42, 128, 999, -1000, 123456789, INT64_MAX, INT64_MIN };
    for (int64_t value : signedValues) {
        SCOPED_TRACE(value);
        struct Case {
            const char* format;
            int width;
        };
        for (Case c : { Case { "%" PRId64, 0 }, Case { "%-3" PRId64, -3 }, Case { "%5" PRId64, 5 } }) {
            char expected[64];
            std::snprintf(expected, sizeof expected, c.format, value);
            char buffer[64];
            ZuCrashReport report(buffer, sizeof buffer);
            report.appendDecimal(value, c.width);
            EXPECT_STREQ(report.text(), expected) << c.format;
        }
    }
    const uint64_t unsignedValues[] = { 0, 1, 0xf, 0x10, 0xdeadbeef, 0x7ffd12345678, UINT64_MAX };
    for (uint64_t value : unsignedValues) {
        SCOPED_TRACE(value);
        struct Case {
            const char* format;
            int digits; // 0: decimal
        };
        for (Case c : { Case { "%" PRIu64, 0 }, Case { "%" PRIx64, 1 }, Case { "%016" PRIx64, 16 },
                 Case { "%16.16" PRIx64, 16 } }) {
            char expected[64];
            std::snprintf(expected, sizeof expected, c.format, value);
            char buffer[64];
            ZuCrashReport report(buffer, sizeof buffer);
            if (c.digits)
                report.appendHex(value, c.digits);
            else
                report.appendUnsigned(value);
            EXPECT_STREQ(report.text(), expected) << c.format;
        }
    }
}

TEST(ZuCrashReport, TextBeyondTheCapacityIsDropped)
{
    char buffer[8];
    ZuCrashReport report(buffer, sizeof buffer);
    report.append("abcd");
    EXPECT_FALSE(report.truncated());
    report.appendHex(0x123456789, 1);
    EXPECT_TRUE(report.truncated());
    EXPECT_EQ(std::string(report.text()), "abcd123");
    EXPECT_EQ(report.length(), 7u);
    report.append(nullptr);
    EXPECT_EQ(report.length(), 7u);
    report.clear();
    report.append(nullptr);
    EXPECT_STREQ(report.text(), "(null)");
    EXPECT_FALSE(report.truncated());
}

TEST(ZuCrashReport, ExceptionTypeNamesSignalsAndCodes)
{
    struct Case {
        int signal;
        int code;
        uint64_t address;
        const char* expected;
    };
    const Case cases[] = {
        { SIGSEGV, SEGV_MAPERR, 0x10, "SIGSEGV\nException Codes: SEGV_MAPERR at 0x0000000000000010" },
        { SIGSEGV, SEGV_ACCERR, 0x7ffd00001000, "SIGSEGV\nException Codes: SEGV_ACCERR at 0x00007ffd00001000" },
        { SIGSEGV, 3, 0, "SIGSEGV\nException Codes: #3 at 0x0000000000000000" },
        { SIGBUS, BUS_ADRALN, 0, "SIGBUS\nException Codes: BUS_ADRALN at 0x0000000000000000" },
        { SIGBUS, BUS_OBJERR, 0, "SIGBUS\nException Codes: BUS_OBJERR at 0x0000000000000000" },
        { SIGILL, ILL_ILLOPC, 0, "SIGILL\nException Codes: ILL_ILLOPC at 0x0000000000000000" },
        { SIGILL, ILL_BADSTK, 0, "SIGILL\nException Codes: ILL_BADSTK at 0x0000000000000000" },
        { SIGFPE, FPE_INTDIV, 0, "SIGFPE\nException Codes: FPE_INTDIV at 0x0000000000000000" },
        { SIGFPE, FPE_FLTSUB, 0, "SIGFPE\nException Codes: FPE_FLTSUB at 0x0000000000000000" },
        { SIGTRAP, TRAP_BRKPT, 0, "SIGTRAP\nException Codes: TRAP_BRKPT at 0x0000000000000000" },
        { SIGTRAP, TRAP_TRACE, 0, "SIGTRAP\nException Codes: TRAP_TRACE at 0x0000000000000000" },
        // raise() and kill(): codes without names; a code belongs to its signal.
        { SIGTRAP, SI_TKILL, 0, "SIGTRAP\nException Codes: #-6 at 0x0000000000000000" },
        { SIGABRT, SI_USER, 0, "SIGABRT\nException Codes: #0 at 0x0000000000000000" },
        { SIGABRT, SEGV_MAPERR, 0, "SIGABRT\nException Codes: #1 at 0x0000000000000000" },
        // Linux's numbering, with the names of its own signals.
        { 10, 0, 0, "SIGUSR1\nException Codes: #0 at 0x0000000000000000" },
        { 16, 0, 0, "SIGSTKFLT\nException Codes: #0 at 0x0000000000000000" },
        { 31, 0, 0, "SIGSYS\nException Codes: #0 at 0x0000000000000000" },
        { 32, 0, 0, "#32\nException Codes: #0 at 0x0000000000000000" },
        { 0, 0, 0, "#0\nException Codes: #0 at 0x0000000000000000" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        char buffer[256];
        ZuCrashReport report(buffer, sizeof buffer);
        report.appendExceptionType(c.signal, c.code, c.address);
        EXPECT_EQ(std::string(report.text()), std::string("Exception type: ") + c.expected + "\n\n");
    }
}

TEST(ZuCrashReport, RegistersFromTheSignalContext)
{
    mcontext_t context {};
    for (int i = 0; i < NGREG; ++i)
        context.gregs[i] = greg_t(0x1100 + i);
    context.gregs[REG_EFL] = 0x246;
    // Linux packs cs, gs, fs and a pad word, 16 bits each, lowest first.
    context.gregs[REG_CSGSFS] = greg_t(0xffff002b00630033);
    context.gregs[REG_RIP] = greg_t(0x00007f0012345678);
    char buffer[2048];
    ZuCrashReport report(buffer, sizeof buffer);
    report.appendRegisters(context);
    std::string expected = "Crashed thread registers:\n";
    const struct {
        const char* name;
        int index;
    } whole[] = { { "rax", REG_RAX }, { "rbx", REG_RBX }, { "rcx", REG_RCX }, { "rdx", REG_RDX }, { "rdi", REG_RDI },
        { "rsi", REG_RSI }, { "rbp", REG_RBP }, { "rsp", REG_RSP }, { "r10", REG_R10 }, { "r11", REG_R11 },
        { "r12", REG_R12 }, { "r13", REG_R13 }, { "r14", REG_R14 }, { "r15", REG_R15 } };
    for (const auto& r : whole) {
        char line[64];
        std::snprintf(line, sizeof line, "%s: 0x%016llx\n", r.name, static_cast<unsigned long long>(0x1100 + r.index));
        expected += line;
    }
    expected += "rip: 0x00007f0012345678\n"
                "rflags: 0x0000000000000246\n"
                "cs: 0x0000000000000033\n"
                "fs: 0x000000000000002b\n"
                "gs: 0x0000000000000063\n";
    EXPECT_EQ(std::string(report.text()), expected);
}

TEST(ZuCrashReport, ProcessAndDateBlocksWithUnknownValues)
{
    EXPECT_EQ(reportText([](ZuCrashReport& report) {
        ZuCrashProcessFacts facts;
        facts.name = "zu-host";
        facts.pid = 4242;
        facts.path = "/opt/zu/zu-host";
        facts.identifier = "org.zu.host";
        facts.version = "1.2 (345)";
        facts.parentName = "bash";
        facts.parentPid = 1;
        report.appendProcessBlock(facts);
        report.appendDateBlock("2024-03-31 03:00:00 +0200", "Debian GNU/Linux 12 (bookworm)");
        report.appendExceptionBlock("std::runtime_error", "boom");
    }),
        "Process:         zu-host[4242]\n"
        "Path:            /opt/zu/zu-host\n"
        "Identifier:      org.zu.host\n"
        "Version:         1.2 (345)\n"
        "Code type:       X86-64 (Native)\n"
        "Parent process:  bash[1]\n"
        "\n"
        "Date/Time: 2024-03-31 03:00:00 +0200\n"
        "OS Version: Mac OS X Debian GNU/Linux 12 (bookworm)\n"
        "\n"
        "Exception: std::runtime_error\n"
        "Reason: boom\n"
        "\n");
    EXPECT_EQ(reportText([](ZuCrashReport& report) {
        report.appendProcessBlock(ZuCrashProcessFacts {});
        report.appendDateBlock("2024-03-31 03:00:00 +0200", nullptr);
    }),
        "Process:         (null)[0]\n"
        "Path:            NULL\n"
        "Identifier:      NULL\n"
        "Version:         (null)\n"
        "Code type:       X86-64 (Native)\n"
        "Parent process:  (null)[0]\n"
        "\n"
        "Date/Time: 2024-03-31 03:00:00 +0200\n"
        "OS Version: Mac OS X (unknown)\n"
        "\n");
}

TEST(ZuCrashReport, ThreadHeadersFramesAndImages)
{
    // A symbol of the C library, and an address that no object holds.
    uint64_t inWrite = uint64_t(reinterpret_cast<uintptr_t>(&::write)) + 3;
    char buffer[1024];
    ZuCrashReport report(buffer, sizeof buffer);
    report.appendThreadHeader(0, 0x1a2b, false);
    report.appendThreadHeader(12, 77, true);
    report.appendFrame(2, inWrite);
    report.appendFrame(345, 0x10);
    report.appendFrame(1000, 0x10);
    report.appendBinaryImages(ZuCrashBinaryImage { 0x55d0a000, 0x55d0bfff, "/opt/zu/zu-host" });
    report.appendBinaryImages(ZuCrashBinaryImage {});
    std::string text(report.text());
    char frame[64];
    std::snprintf(frame, sizeof frame, "2   0x%016llx ", static_cast<unsigned long long>(inWrite));
    size_t at = text.find(frame);
    ASSERT_NE(at, std::string::npos) << text;
    size_t plus = text.find(" + 3\n", at);
    ASSERT_NE(plus, std::string::npos) << text;
    EXPECT_NE(text.substr(at + std::strlen(frame), plus - at - std::strlen(frame)).find("write"), std::string::npos);
    EXPECT_EQ(text.substr(0, at),
        "\nThread #0 (0x1a2b):\n"
        "\nThread #12 (0x4d) Crashed:\n");
    EXPECT_EQ(text.substr(plus + 5),
        "345 0x0000000000000010 ---\n"
        "1000 0x0000000000000010 ---\n"
        "\nBinary Images:\n"
        "0x55d0a000 - 0x55d0bfff /opt/zu/zu-host\n"
        "\nBinary Images:\n");
}
