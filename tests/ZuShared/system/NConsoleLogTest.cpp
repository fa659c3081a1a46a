#include "ZuShared/system/NConsoleLog.h"

#include <gtest/gtest.h>

// GCC 12 warns about std::regex's own std::function members at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/text/MTextOutput.h"
#include "ZuShared/text/NString.h"

namespace {

// The console's level for one test.
class ConsoleLevelScope {
public:
    explicit ConsoleLevelScope(int32_t level)
        : m_saved(NConsoleLevel())
    {
        NConsoleSetLevel(level);
    }
    ~ConsoleLevelScope() { NConsoleSetLevel(m_saved); }

private:
    int32_t m_saved;
};

template<typename Body>
std::string consoleCapture(Body body)
{
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

const char* const kConsoleStamp = R"(\d{2}:\d{2}:\d{2}\.\d{3} )";

} // namespace

TEST(NConsoleLog, TimeStampedLines)
{
    std::string text = consoleCapture([] {
        NConsoleLogC("count %d of %s", 3, "four");
        NConsoleLog(NSTR("object %N, %s"), NSTR("described"), "\xc3\xa9");
    });
    std::string stamp = kConsoleStamp;
    EXPECT_TRUE(std::regex_match(text,
        std::regex(stamp + "count 3 of four\n" + stamp + "object described, \xc3\xa9\n")))
        << text;
}

TEST(NConsoleLog, ObjectsStringsAndLines)
{
    std::string text = consoleCapture([] {
        NConsolePrintObject(nullptr);
        NConsolePrintObject(NSTR("|described|"));
        NConsoleWriteString(NSTR("string \u20ac"));
        NConsoleWriteString(nullptr);
        NConsoleWriteLine("line");
        NConsoleWriteLine(nullptr);
    });
    EXPECT_EQ(text, "NULL|described|string \xe2\x82\xac" "line\n\n");
}

TEST(NConsoleLog, HexDumps)
{
    const uint8_t bytes[] = { 'A', 'B', 'C', 'D', 0x00, 0x7f, 0xe9, ' ', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
        'n', 'o', 'p' };
    std::string text = consoleCapture([&] {
        NConsoleHexDump(bytes, 4);
        NConsoleHexDump(bytes, sizeof bytes);
    });
    EXPECT_EQ(text,
        "0000  41424344  ABCD\n"
        "0000  41424344 007FE920 65666768 696A6B6C  ABCD... efghijkl\n"
        "0010  6D6E6F70  mnop\n");

    NSmartPtr<NData> data;
    NData::withBytes(bytes + 16, 3, data);
    text = consoleCapture([&] {
        NConsoleHexDumpData(data);
        NConsoleHexDumpData(nullptr);
    });
    EXPECT_EQ(text, "0000  6D6E6F mno\n");
}

TEST(NConsoleLog, HexDumpsFollowTheLevel)
{
    const uint8_t bytes[] = { 1, 2, 3 };
    std::string text = consoleCapture([&] {
        NConsoleHexDump(bytes, 0);
        NConsoleHexDump(nullptr, 3);
        NConsoleHexDumpAtLevel(bytes, 3, 4); // above the level of 3
    });
    EXPECT_EQ(text, "");
    EXPECT_EQ(NConsoleLevel(), 3);
    {
        ConsoleLevelScope level(1);
        text = consoleCapture([&] { NConsoleHexDump(bytes, 3); });
        EXPECT_EQ(text, "") << "a dump is level 2";
    }
    {
        ConsoleLevelScope level(4);
        text = consoleCapture([&] { NConsoleHexDumpAtLevel(bytes, 3, 4); });
        EXPECT_EQ(text, "0000  010203 ...\n");
    }
}

TEST(NConsoleLog, Assertions)
{
    std::string text = consoleCapture([] {
        NAssert(true, "file.cpp", 10);
        NAssertFormat(true, "file.cpp", 11, "never %d", 1);
        NAssert(false, "file.cpp", 12);
        NAssertFormat(false, "other.cpp", 13, "value %d out of %s", 7, "range");
    });
    std::string stamp = kConsoleStamp;
    EXPECT_TRUE(std::regex_match(text,
        std::regex(stamp + "ASSERTION FAILED at file\\.cpp:12\n" + stamp
            + "ASSERTION FAILED at other\\.cpp:13:\nvalue 7 out of range\n")))
        << text;
}

TEST(NConsoleLog, ScopedTimerReportsAtLevelThree)
{
    std::string text = consoleCapture([] {
        NScopedTimer timer("loading");
    });
    EXPECT_TRUE(std::regex_match(text, std::regex(std::string(kConsoleStamp) + R"(loading timeout 0\.\d{6}\n)")))
        << text;
    ConsoleLevelScope level(2);
    text = consoleCapture([] {
        NScopedTimer timer("quiet");
    });
    EXPECT_EQ(text, "");
}

TEST(NConsoleLog, OneConsoleForEveryThread)
{
    std::vector<MTextOutput*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            NSmartPtr<MTextOutput> console;
            NConsole(console);
            seen[i] = console.get();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    NSmartPtr<MTextOutput> console;
    NConsole(console);
    ASSERT_TRUE(console);
    for (MTextOutput* output : seen)
        EXPECT_EQ(output, console.get());
    EXPECT_TRUE(NCast<MTextOutput>(console->primaryObject()));
}

// Lines go to the stream the console is sent to, in order, and to standard
// output again after null; a console replaced while another thread holds it
// still takes that thread's line.
TEST(NConsoleLog, LinesGoWhereTheConsoleIsSent)
{
    NSmartPtr<NMutableData> data;
    NMutableData::withLength(0, data);
    NSmartPtr<NDataOutputStream> stream;
    NDataOutputStream::withData(data, stream);
    NSmartPtr<MTextOutput> standard;
    NConsole(standard);

    NConsoleSetStream(stream);
    NConsoleLogC("first %d", 1);
    NConsoleWriteLine("second");
    NSmartPtr<MTextOutput> sent;
    NConsole(sent);
    EXPECT_NE(sent.get(), standard.get());
    std::string text = consoleCapture([] {
        NConsoleSetStream(nullptr);
        NConsoleWriteLine("back");
    });
    EXPECT_EQ(text, "back\n");
    // Held from before, the replaced console still writes to its stream.
    (void)sent->writeUTF8Bytes("late\n", 5);

    std::string captured(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
    EXPECT_TRUE(std::regex_match(captured, std::regex(std::string(kConsoleStamp) + "first 1\nsecond\nlate\n")))
        << captured;
}
