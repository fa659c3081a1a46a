#include "ZuShared/system/NLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

// GCC 12 warns about std::regex's own std::function members at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NOutputStreamFileRotate.h"
#include "ZuShared/system/NLoggerOutputDebug.h"
#include "ZuShared/system/NLoggerOutputMemory.h"
#include "ZuShared/system/NLoggerOutputStdErr.h"
#include "ZuShared/system/NLoggerOutputStdOut.h"
#include "ZuShared/system/NLoggerOutputStream.h"
#include "ZuShared/system/NLoggerOutputSyslog.h"
#include "ZuShared/system/NTextToString.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NUTF8TextBuffer.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

using filetest::TemporaryDirectory;

namespace {

// 2001-02-03 04:05:06.250 UTC in seconds since 2001.
constexpr double kLoggerTestTime = 981173106.25 - kNDateReferenceDateOffset;

NLogRecord loggerTestRecord(const char* module, const void* object, bool json = false)
{
    NLogRecord record;
    record.time = kLoggerTestTime;
    record.level = 3;
    record.module = module;
    record.object = object;
    uint64_t thread = 0x12345678abcdULL;
    static_assert(sizeof(pthread_t) == sizeof thread);
    memcpy(&record.thread, &thread, sizeof thread);
    record.json = json;
    return record;
}

std::string loggerLine(const NLogRecord& record, const NLogLineFields& fields, const std::string& message)
{
    NUTF8TextBuffer line;
    NLogFormatLine(record, fields, message.data(), message.size(), line);
    return std::string(line.data(), line.length());
}

NLogLineFields loggerFields(bool time, bool date, bool thread, bool module, bool object)
{
    NLogLineFields fields;
    fields.time = time;
    fields.date = date;
    fields.thread = thread;
    fields.module = module;
    fields.object = object;
    return fields;
}

// A logger with no outputs but the ones a test adds.
NSmartPtr<NLogger> loggerBare()
{
    NSmartPtr<NLogger> logger;
    NLogger::newInstance(logger);
    logger->removeAllOutputs();
    return logger;
}

// A memory output keeping every line, at a level, showing only the message.
NSmartPtr<NLoggerOutputMemory> loggerCollector(int32_t level)
{
    NSmartPtr<NLoggerOutputMemory> output = NMakeObject<NLoggerOutputMemory>(0);
    output->setLevel(level);
    output->setShowDate(false);
    output->setShowThread(false);
    output->setShowModule(false);
    output->setShowObject(false);
    return output;
}

std::vector<std::string> loggerLines(NLoggerOutputMemory* output)
{
    NSmartPtr<NMutableArray> lines;
    output->lines(lines);
    std::vector<std::string> result;
    for (uint64_t i = 0; i < lines->count(); ++i)
        result.push_back(static_cast<NString*>(lines->objectAtIndexNoRetain(i))->stdString());
    return result;
}

// Counts how often its description is asked for: proof of formatting.
class LoggerCountingObject : public NObject {
    N_CLASS(LoggerCountingObject, NObject)
public:
    void description(NSmartPtr<NString>& out) override
    {
        ++m_count;
        NString::withCString("counted", out);
    }
    std::atomic<int> m_count { 0 };
};

// An output that logs through its logger while it writes.
class LoggerReentrantOutput : public NLoggerOutput {
    N_CLASS(LoggerReentrantOutput, NLoggerOutput)
public:
    explicit LoggerReentrantOutput(NLogger* logger)
        : NLoggerOutput(3, NLogLineFields())
        , m_logger(logger)
    {
    }
    void writeLine(const NLogRecord& record, const char* line, size_t length) override
    {
        m_lines.emplace_back(line, length);
        m_logger->log(3, "Inner", nullptr, "from inside %d", 7);
    }
    NLogger* m_logger;
    std::vector<std::string> m_lines;
};

// A stream that logs a warning on every write.
class LoggerLoggingStream : public NOutputStream {
    N_CLASS(LoggerLoggingStream, NOutputStream)
public:
    explicit LoggerLoggingStream(NLogger* logger)
        : m_logger(logger)
    {
    }
    NResult write(const void* buffer, uint64_t length) override
    {
        m_text.append(static_cast<const char*>(buffer), length);
        m_logger->log(1, "Stream", this, "write failed, will retry");
        return NResult { kNResultOK };
    }
    NLogger* m_logger;
    std::string m_text;
};
void loggerWriteThrough(NLoggerOutput* output, const NLogRecord& record, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    output->write(record, format, arguments);
    va_end(arguments);
}

// Adds to the logger an output on "agent.log" in the directory with the log
// file's fields (date, thread, module); false when the file cannot be made.
bool loggerAddAgentLog(NLogger* logger, TemporaryDirectory& directory)
{
    NSmartPtr<NLoggerOutputStream> file;
    NLogger::createFileOutput(3, directory.string("agent.log"), file);
    if (!file)
        return false;
    file->setShowDate(true);
    file->setShowThread(true);
    file->setShowModule(true);
    return logger->addOutput(file).ok();
}

std::string loggerReadFile(const std::string& path)
{
    return filetest::readBytes(path);
}

} // namespace

TEST(NLogFormatLine, PlainFieldsAndStamps)
{
    NLogRecord record = loggerTestRecord("Mod", reinterpret_cast<const void*>(0x1234));
    struct Case {
        NLogLineFields fields;
        const char* line;
    };
    const Case cases[] = {
        // The log file: every field.
        { loggerFields(true, true, true, true, true), "2001-02-03 04:05:06.250 5678abcd [Mod             ] [1234] m" },
        // Standard error: bracketed time and the object.
        { loggerFields(true, false, false, false, true), "[04:05:06.250] [1234] m" },
        // The console debug output: bare time with the module.
        { loggerFields(true, false, true, true, true), "04:05:06.250 5678abcd [Mod             ] [1234] m" },
        // Memory: the date alone prints no stamp, only its space.
        { loggerFields(false, true, true, true, true), " 5678abcd [Mod             ] [1234] m" },
        { loggerFields(false, true, false, false, true), "[] [1234] m" },
        { loggerFields(true, true, false, false, false), "[2001-02-03 04:05:06.250] m" },
        { loggerFields(false, false, false, false, false), "m" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(loggerLine(record, c.fields, "m"), c.line);
    }
}

TEST(NLogFormatLine, ModuleColumn)
{
    NLogLineFields fields = loggerFields(false, false, false, true, false);
    struct Case {
        const char* module;
        const char* line;
    };
    const Case cases[] = {
        { "ExactlySixteen16", "[ExactlySixteen16] x" },
        { "TwentyBytesLongName!", "[TwentyBytesLongN] x" },
        { "abc", "[abc             ] x" },
        // The first byte is never padded.
        { "", "[] x" },
        { nullptr, "x" },
        // Cut at a character boundary, padded to 16 bytes.
        { "aaaaaaaaaaaaaaa\xc3\xa9", "[aaaaaaaaaaaaaaa ] x" },
        { "\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84",
            "[\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84] x" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module ? c.module : "(null)");
        EXPECT_EQ(loggerLine(loggerTestRecord(c.module, nullptr), fields, "x"), c.line);
    }
    // A record without an object prints no object brackets.
    EXPECT_EQ(loggerLine(loggerTestRecord(nullptr, nullptr), loggerFields(false, false, false, false, true), "x"),
        "x");
}

TEST(NLogFormatLine, MillisecondsAreTruncated)
{
    NLogRecord record = loggerTestRecord(nullptr, nullptr);
    record.time = std::floor(kLoggerTestTime) + 0.9999;
    EXPECT_EQ(loggerLine(record, loggerFields(true, false, false, false, false), ""), "[04:05:06.999] ");
    record.time = std::floor(kLoggerTestTime) + 59.0005;
    EXPECT_EQ(loggerLine(record, loggerFields(true, false, false, false, false), ""), "[04:06:05.000] ");
}

TEST(NLogFormatLine, JSONMembersInOrder)
{
    const void* object = reinterpret_cast<const void*>(uintptr_t(0x7f12345678abULL));
    NLogRecord record = loggerTestRecord("Mod", object, true);
    EXPECT_EQ(loggerLine(record, loggerFields(true, true, true, true, true), "hi"),
        "{\"module\":\"Mod\",\"level\":\"debug\",\"time\":\"2001-02-03T04:05:06.250Z\",\"thread\":1450748877,"
        "\"this\":\"7f12345678ab\",\"msg\":\"hi\"}");
    // Only what the fields show; the level always, when it has a name.
    record.level = 1;
    EXPECT_EQ(loggerLine(record, loggerFields(false, false, false, false, false), "hi"),
        "{\"level\":\"warn\",\"msg\":\"hi\"}");
    record.level = 7;
    EXPECT_EQ(loggerLine(record, loggerFields(false, true, false, false, false), "hi"),
        "{\"time\":\"2001-02-03T04:05:06.250Z\",\"msg\":\"hi\"}");
    const char* names[] = { "none", "warn", "info", "debug" };
    for (int level = 0; level < 4; ++level) {
        record.level = level;
        EXPECT_EQ(loggerLine(record, NLogLineFields(), ""),
            std::string("{\"level\":\"") + names[level] + "\",\"msg\":\"\"}");
    }
}

TEST(NLogFormatLine, JSONEscapes)
{
    NLogRecord record = loggerTestRecord(nullptr, nullptr, true);
    record.level = 2;
    struct Case {
        const char* message;
        const char* msg;
    };
    const Case cases[] = {
        { "a\"b\\c\td\xc3\xa9", "a\\\"b\\\\c d\\u00E9" },
        { "line\nbreak\r\nend", "line break end" },
        { "bell\x07 esc\x1b del\x7f", "bell\\u0007 esc\\u001B del\x7f" },
        { "clef \xf0\x9d\x84\x9e", "clef \\uD834\\uDD1E" },
        { "sep \xe2\x80\xa8", "sep \\u2028" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(loggerLine(record, NLogLineFields(), c.message),
            std::string("{\"level\":\"info\",\"msg\":\"") + c.msg + "\"}");
    }
    // The module is a JSON string like any other.
    record = loggerTestRecord("M\"o\\d\n\xc3\xa9", nullptr, true);
    record.level = 2;
    EXPECT_EQ(loggerLine(record, loggerFields(false, false, false, true, false), ""),
        "{\"module\":\"M\\\"o\\\\d\\u000A\\u00E9\",\"level\":\"info\",\"msg\":\"\"}");
}

TEST(NLogger, EveryJSONLineParses)
{
    // Every control character, quotes, backslashes, characters from every
    // plane, a message longer than the inline buffer, odd module names:
    // Python's json reads each line back to the same module and message
    // (with tab and line feed flattened to spaces, carriage returns gone;
    // the message being a value, the JSON escaping alone applies to it).
    NSmartPtr<NLogger> logger = loggerBare();
    NSmartPtr<NLoggerOutputMemory> output = NMakeObject<NLoggerOutputMemory>(0);
    EXPECT_EQ(logger->addOutput(output).m_code, 0);
    logger->setJSON(true);
    std::vector<std::pair<std::string, std::string>> sent; // module, message
    for (int c = 1; c < 0x80; ++c) {
        std::string message = "c" + std::string(1, char(c)) + "c";
        sent.emplace_back("Ctl", message);
    }
    sent.emplace_back("Quote\"Back\\slash", "\"\\\"\\");
    sent.emplace_back("Ctl\x01\x1f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf");
    sent.emplace_back("", std::string(3000, 'x') + "\t\"end\"");
    sent.emplace_back("\xc3\x9cml\xc3\xa4ut", "percent %d %s %N");
    for (const auto& [module, message] : sent)
        logger->log(2, module.c_str(), &sent, "%s", message.c_str());

    std::vector<std::string> lines = loggerLines(output);
    ASSERT_EQ(lines.size(), sent.size());
    std::string input;
    for (const std::string& line : lines)
        input += line + "\n";
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no Python");
    std::string program = R"(
import json, sys
for raw in sys.stdin.buffer.read().split(b"\n")[:-1]:
    pairs = json.loads(raw.decode("utf-8"), object_pairs_hook=lambda p: p)
    keys = ",".join(k for k, v in pairs)
    values = dict(pairs)
    print(keys, values["module"].encode("utf-8").hex(), values["msg"].encode("utf-8").hex(),
          values["this"], values["level"], values["thread"])
)";
    std::string out;
    ASSERT_TRUE(NOracle::python(program, std::vector<uint8_t>(input.begin(), input.end()), out)) << out;
    char address[32];
    snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&sent)));
    size_t at = 0;
    for (const auto& [module, message] : sent) {
        size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string row = out.substr(at, end - at);
        at = end + 1;
        std::string flattened;
        for (char c : message) {
            if (c == '\t' || c == '\n')
                flattened += ' ';
            else if (c != '\r')
                flattened += c;
        }
        // The memory output's fields: date, thread, module and object.
        std::string expected = "module,level,time,thread,this,msg "
            + NOracle::hex(reinterpret_cast<const uint8_t*>(module.data()), module.size()) + " "
            + NOracle::hex(reinterpret_cast<const uint8_t*>(flattened.data()), flattened.size()) + " " + address
            + " info ";
        EXPECT_EQ(row.substr(0, expected.size()), expected) << module;
    }
}

TEST(NLoggerOutput, WritesARecordOnItsOwn)
{
    // One output used without a logger: level test, message, line.
    NSmartPtr<NTextToString> target = NMakeObject<NTextToString>();
    NSmartPtr<NLoggerOutputDebug> output = NMakeObject<NLoggerOutputDebug>(2, target, false, true);
    NLogRecord record = loggerTestRecord("Own", reinterpret_cast<const void*>(0xbeef));
    record.level = 2;
    loggerWriteThrough(output, record, "value %d %N", 5, NSTR("text"));
    record.level = 3;
    loggerWriteThrough(output, record, "too verbose");
    NSmartPtr<NMutableString> text;
    target->string(text);
    EXPECT_EQ(text->stdString(), "04:05:06.250 [Own             ] [beef] value 5 text\n");
}

TEST(NLogger, DefaultOutputs)
{
    NSmartPtr<NLogger> logger;
    NLogger::newInstance(logger);
    NSmartPtr<NArray> outputs;
    logger->outputs(outputs);
    ASSERT_EQ(outputs->count(), 3u);
    NLoggerOutputDebug* debug = NCast<NLoggerOutputDebug>(outputs->objectAtIndexNoRetain(0));
    NLoggerOutputMemory* memory = NCast<NLoggerOutputMemory>(outputs->objectAtIndexNoRetain(1));
    NLoggerOutputSyslog* system = NCast<NLoggerOutputSyslog>(outputs->objectAtIndexNoRetain(2));
    ASSERT_TRUE(debug && memory && system);
    EXPECT_EQ(debug->level(), 3);
    EXPECT_TRUE(debug->showTime() && debug->showThread() && debug->showModule() && debug->showObject());
    EXPECT_FALSE(debug->showDate());
    NSmartPtr<MTextOutput> console;
    debug->target(console);
    EXPECT_TRUE(console) << "the console";
    EXPECT_EQ(memory->level(), 3);
    EXPECT_EQ(memory->maximumLineCount(), 500);
    EXPECT_TRUE(memory->showDate() && memory->showThread() && memory->showModule() && memory->showObject());
    EXPECT_FALSE(memory->showTime());
    EXPECT_EQ(system->level(), 1);
    EXPECT_TRUE(system->showTime() && system->showObject());
    EXPECT_EQ(logger->enabledLevel(), 3);
    EXPECT_TRUE(NCast<NLoggerOutput>(debug));

    // "--nloglevel" changes the debug output in place.
    logger->setDebugOutputLevel(1);
    NSmartPtr<NLoggerOutput> after;
    logger->debugOutput(after);
    EXPECT_EQ(after.get(), debug);
    EXPECT_EQ(debug->level(), 1);
}

TEST(NLogger, LevelsDecideWhichOutputsWrite)
{
    // The default levels: debug output and memory 3, file 3, system log 1.
    NSmartPtr<NLogger> logger = loggerBare();
    NSmartPtr<NTextToString> console = NMakeObject<NTextToString>();
    logger->setDebugOutput(NMakeObject<NLoggerOutputDebug>(3, console, true, true));
    logger->setMemoryOutput(500);
    NSmartPtr<NLoggerOutputMemory> file = loggerCollector(3);
    NSmartPtr<NLoggerOutputMemory> system = loggerCollector(1);
    EXPECT_EQ(logger->addOutput(file).m_code, 0);
    EXPECT_EQ(logger->addOutput(system).m_code, 0);

    logger->log(3, "Lv", nullptr, "debug record");
    logger->log(1, "Lv", nullptr, "warn record");
    logger->log(4, "Lv", nullptr, "beyond debug");

    NSmartPtr<NMutableString> consoleText;
    console->string(consoleText);
    std::string written = consoleText->stdString();
    EXPECT_NE(written.find("debug record\n"), std::string::npos) << written;
    EXPECT_NE(written.find("warn record\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("beyond"), std::string::npos);
    NSmartPtr<NMutableArray> memory;
    logger->memoryLines(memory);
    EXPECT_EQ(memory->count(), 2u);
    EXPECT_EQ(loggerLines(file), (std::vector<std::string> { "debug record", "warn record" }));
    EXPECT_EQ(loggerLines(system), (std::vector<std::string> { "warn record" }));
}

TEST(NLogger, MemoryKeepsTheLastLines)
{
    NSmartPtr<NLogger> logger = loggerBare();
    logger->setMemoryOutput(500);
    for (int i = 1; i <= 501; ++i)
        logger->log(3, "Mem", nullptr, "record %d", i);
    NSmartPtr<NMutableArray> lines;
    logger->memoryLines(lines);
    ASSERT_EQ(lines->count(), 500u);
    std::string first = static_cast<NString*>(lines->objectAtIndexNoRetain(0))->stdString();
    std::string last = static_cast<NString*>(lines->objectAtIndexNoRetain(499))->stdString();
    // A memory line: one space (the date shows no stamp), thread, module.
    std::regex form(R"( [0-9a-f]{8} \[Mem {13}\] record 2)");
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_NE(last.find("] record 501"), std::string::npos) << last;

    // 0 removes the outputs and makes none.
    logger->setMemoryOutput(0);
    logger->setOSLogOutput(0);
    logger->memoryLines(lines);
    EXPECT_FALSE(lines);
    NSmartPtr<NArray> outputs;
    logger->outputs(outputs);
    EXPECT_EQ(outputs->count(), 0u);
    NSmartPtr<NLoggerOutput> system;
    logger->osLogOutput(system);
    EXPECT_FALSE(system);
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime has it; GCC ships no header with it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*));

namespace {

// Blocks allocated on threads that log, still alive: the allocator's hooks
// note what such a thread allocates and forget what anyone frees. Called
// for every allocation of the process, so they neither allocate nor block.
constexpr size_t kLoggerBlockSlots = 8192;
std::atomic<const volatile void*> gLoggerBlocks[kLoggerBlockSlots];
thread_local bool tLoggerNoting = false;
// Every block allocated on a thread while it noted, freed or not.
std::atomic<size_t> gLoggerAllocations { 0 };

void loggerNoteMalloc(const volatile void* block, size_t)
{
    if (!tLoggerNoting)
        return;
    gLoggerAllocations.fetch_add(1, std::memory_order_relaxed);
    for (std::atomic<const volatile void*>& slot : gLoggerBlocks) {
        const volatile void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, block))
            return;
    }
}

void loggerNoteFree(const volatile void* block)
{
    if (!block)
        return;
    for (std::atomic<const volatile void*>& slot : gLoggerBlocks) {
        const volatile void* found = block;
        if (slot.compare_exchange_strong(found, nullptr))
            return;
    }
}

size_t loggerBlocksAlive()
{
    size_t count = 0;
    for (std::atomic<const volatile void*>& slot : gLoggerBlocks)
        count += slot.load() != nullptr;
    return count;
}

// Writes `linesEach` lines into `output` from each of `threads` threads at
// once, noting what the writes allocate (not what making the lines does):
// `line(thread, index, text)` sets each line's text.
void loggerWriteNotedOnThreads(NLoggerOutputMemory* output, int threads, int linesEach,
    const std::function<void(int, int, std::string&)>& line)
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(loggerNoteMalloc, loggerNoteFree) != 0;
    ASSERT_TRUE(installed);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([output, linesEach, &line, t] {
            std::string text;
            for (int i = 0; i < linesEach; ++i) {
                line(t, i, text);
                NLogRecord each;
                tLoggerNoting = true;
                output->writeLine(each, text.data(), text.size());
                tLoggerNoting = false;
            }
        });
    }
    for (std::thread& thread : running)
        thread.join();
}

} // namespace
#endif

// Lines of every length, empty ones among them, as the ring moves and grows
// its text: always the last 500, whole and in order; and with no maximum
// every one.
TEST(NLogger, MemoryLinesOfAnyLengthComeBackWhole)
{
    for (int64_t maximum : { int64_t(500), int64_t(0) }) {
        NSmartPtr<NLoggerOutputMemory> output = NMakeObject<NLoggerOutputMemory>(maximum);
        std::vector<std::string> written;
        uint32_t state = 12345;
        NLogRecord record;
        for (int i = 0; i < 3000; ++i) {
            state = state * 1103515245u + 12345u;
            size_t length = (state >> 16) % 700;
            std::string line = std::to_string(i) + ":" + std::string(length, char('a' + i % 26));
            if (i % 97 == 0)
                line.clear();
            written.push_back(line);
            output->writeLine(record, line.data(), line.size());
        }
        NSmartPtr<NMutableArray> lines;
        output->lines(lines);
        size_t kept = maximum > 0 ? size_t(maximum) : written.size();
        ASSERT_EQ(lines->count(), kept) << maximum;
        for (size_t i = 0; i < kept; ++i) {
            std::string line = static_cast<NString*>(lines->objectAtIndexNoRetain(i))->stdString();
            ASSERT_EQ(line, written[written.size() - kept + i]) << "line " << i << " of maximum " << maximum;
        }
        output->removeAllLines();
        EXPECT_EQ(output->lineCount(), 0u);
        output->writeLine(record, "again\n", 6);
        output->lines(lines);
        ASSERT_EQ(lines->count(), 1u);
        EXPECT_EQ(static_cast<NString*>(lines->objectAtIndexNoRetain(0))->stdString(), "again");
    }
}

// Lines come from every thread. A block of its own per line would stay in
// the allocator's arena of the thread that logged it, holding that arena's
// memory long after the thread has ended; a full ring of lines logged on
// threads gone keeps them in a few blocks only.
TEST(NLogger, MemoryLinesOfEndedThreadsHoldFewBlocks)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the allocator's hooks come with the address sanitizer";
#else
    NSmartPtr<NLoggerOutputMemory> output = NMakeObject<NLoggerOutputMemory>(500);
    NLogRecord record;
    for (int i = 0; i < 500; ++i)
        output->writeLine(record, "short", 5);
    loggerWriteNotedOnThreads(output.get(), 8, 250, [](int t, int i, std::string& text) {
        // Longer and longer lines, each its thread's and number's.
        text = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(size_t(i) * 4, 'x');
    });
    size_t alive = loggerBlocksAlive();
    NSmartPtr<NMutableArray> lines;
    output->lines(lines);
    ASSERT_EQ(lines->count(), 500u);
    size_t fromThreads = 0;
    for (uint64_t i = 0; i < lines->count(); ++i) {
        std::string line = static_cast<NString*>(lines->objectAtIndexNoRetain(i))->stdString();
        fromThreads += line.rfind("thread ", 0) == 0;
    }
    EXPECT_EQ(fromThreads, 500u);
    // The text's buffer as it grew: a handful of blocks at most.
    EXPECT_LE(alive, 4u);
    output = nullptr;
    EXPECT_EQ(loggerBlocksAlive(), 0u);
#endif
}

// The host logs lines of about a hundred bytes from every thread for as long
// as it runs: the ring's room is made with the output, so that a full ring
// of such lines, however long the run, allocates nothing more.
TEST(NLogger, MemoryLinesOfOrdinaryLengthAllocateNothingMore)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the allocator's hooks come with the address sanitizer";
#else
    NSmartPtr<NLoggerOutputMemory> output = NMakeObject<NLoggerOutputMemory>(500);
    gLoggerAllocations = 0;
    loggerWriteNotedOnThreads(output.get(), 4, 1000, [](int t, int i, std::string& text) {
        // 20 to 199 bytes, 110 on average.
        text.assign(20 + size_t(i * 7 + t) % 180, 'y');
    });
    EXPECT_EQ(output->lineCount(), 500u);
    EXPECT_EQ(gLoggerAllocations.load(), 0u);
#endif
}

// A value as long as a peer makes it (a name of megabytes, a list of
// 200,000 formats) is cut as it is formatted: every output's line carries
// the first 16 KiB of the message and says how long it was, in the plain
// and the JSON form, through the shared path and an output on its own.
TEST(NLogger, PeerSizedValuesAreCutWithTheirLength)
{
    std::string name(5000000, 'n');
    name.replace(kNLogMostMessageBytes - 10, 2, "\xc3\xa9"); // a character across nothing in particular
    NSmartPtr<NMutableArray> formats;
    NMutableArray::create(formats);
    for (int i = 0; i < 200000; ++i)
        formats->addObject(NSTR("type2sub1000rate48000channels2bits16"));
    NSmartPtr<NString> formatsText;
    formats->description(formatsText);
    const size_t formatsBytes = formatsText->encodedBytes().size() + std::string("formats ").size();
    for (bool json : { false, true }) {
        SCOPED_TRACE(json ? "json" : "plain");
        NSmartPtr<NLogger> logger = loggerBare();
        logger->setJSON(json);
        NSmartPtr<NLoggerOutputMemory> output = loggerCollector(3);
        ASSERT_EQ(logger->addOutput(output).m_code, 0);
        logger->log(3, "Broker", nullptr, "message %s", name.c_str());
        logger->log(3, "Sound", nullptr, "formats %N", formats.get());
        std::vector<std::string> lines = loggerLines(output);
        ASSERT_EQ(lines.size(), 2u);
        // The escapes of a plain line (a description's line feeds) count
        // in what the line kept.
        const size_t whole[] = { name.size() + 8, formatsBytes };
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_LT(lines[i].size(), (json ? 2 : 1) * kNLogMostMessageBytes + 200) << i;
            std::smatch said;
            ASSERT_TRUE(std::regex_search(lines[i], said, std::regex(R"( \.\.\. \[cut: the message had ([0-9]+) bytes\])")))
                << lines[i].substr(lines[i].size() - 200);
            uint64_t length = std::stoull(said[1].str());
            EXPECT_GE(length, whole[i]) << i;
            EXPECT_LE(length, whole[i] + kNLogMostMessageBytes) << i;
        }
        EXPECT_NE(lines[0].find("message nnn"), std::string::npos);
    }
    // An output on its own cuts the same way.
    NSmartPtr<NTextToString> target = NMakeObject<NTextToString>();
    NSmartPtr<NLoggerOutputDebug> own = NMakeObject<NLoggerOutputDebug>(3, target, false, false);
    NLogRecord record = loggerTestRecord("Own", nullptr);
    loggerWriteThrough(own, record, "message %s", name.c_str());
    NSmartPtr<NMutableString> written;
    target->string(written);
    std::string text = written->stdString();
    EXPECT_LT(text.size(), kNLogMostMessageBytes + 200);
    EXPECT_NE(text.find("[cut: the message had 5000008 bytes]"), std::string::npos);
    // A message that fits is not touched.
    NSmartPtr<NLogger> logger = loggerBare();
    NSmartPtr<NLoggerOutputMemory> output = loggerCollector(3);
    ASSERT_EQ(logger->addOutput(output).m_code, 0);
    std::string fits(kNLogMostMessageBytes - 2, 'f');
    logger->log(3, "Fits", nullptr, "%s", fits.c_str());
    EXPECT_EQ(loggerLines(output), std::vector<std::string> { fits });
}

// The text a plain line's escapes stand for, or false when the text ends
// inside an escape (values here carry no backslash of their own).
bool loggerUnescaped(const std::string& text, std::string& out)
{
    out.clear();
    auto hex = [&](size_t at, size_t digits, unsigned& value) {
        if (at + digits > text.size())
            return false;
        value = unsigned(std::stoul(text.substr(at, digits), nullptr, 16));
        return true;
    };
    for (size_t at = 0; at < text.size();) {
        if (text[at] != '\\') {
            out.push_back(text[at++]);
            continue;
        }
        if (at + 1 >= text.size())
            return false;
        char kind = text[at + 1];
        unsigned value = 0;
        if (kind == 'n' || kind == 'r' || kind == 't') {
            out.push_back(kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t');
            at += 2;
        } else if (kind == 'x' && hex(at + 2, 2, value)) {
            out.push_back(char(value));
            at += 4;
        } else if (kind == 'u' && hex(at + 2, 4, value) && value >= 0x80 && value <= 0x9F) {
            out.push_back(char(0xC2));
            out.push_back(char(value));
            at += 6;
        } else {
            return false;
        }
    }
    return true;
}

// A message whose values' control characters are escaped and then cut:
// the note gives the message's length as formatted (its bytes before the
// escapes, those kept and those cut alike), and the cut falls before an
// escape, never inside one. Once the note added the bytes cut after
// escaping to those left out before it (20,004 control bytes made "69144"),
// and an escape could end the kept text half written ("\x01\" before the
// note).
TEST(NLogger, CutNotesCountTheMessageAsFormatted)
{
    std::string c1String;
    for (int i = 0; i < 6000; ++i)
        c1String += "\xc2\x85x";
    NSmartPtr<NString> c1Object;
    NString::withUTF8String(c1String.c_str(), c1Object);
    std::string lines;
    for (int i = 0; i < 8000; ++i)
        lines += "ab\n";
    struct Case {
        const char* name;
        std::string value; // logged with "v %s", or "v %N" when empty
        size_t formatted;
    };
    const Case cases[] = {
        { "C0 controls", std::string(20004, '\x01'), 2 + 20004 },
        // Two bytes of room are left when the controls begin: "\x01" takes four.
        { "an escape at the limit", std::string(kNLogMostMessageBytes - 4, 'a') + std::string(100, '\x01'),
            2 + kNLogMostMessageBytes - 4 + 100 },
        { "a C1 control at the limit", std::string(kNLogMostMessageBytes - 5, 'a') + c1String.substr(0, 300),
            2 + kNLogMostMessageBytes - 5 + 300 },
        { "line feeds", lines, 2 + lines.size() },
        { "C1 controls in a string object", "", 2 + c1String.size() },
    };
    for (const Case& c : cases) {
        for (bool json : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (json ? " json" : " plain"));
            NSmartPtr<NLogger> logger = loggerBare();
            logger->setJSON(json);
            NSmartPtr<NLoggerOutputMemory> output = loggerCollector(3);
            ASSERT_EQ(logger->addOutput(output).m_code, 0);
            if (c.value.empty())
                logger->log(3, "Cut", nullptr, "v %N", c1Object.get());
            else
                logger->log(3, "Cut", nullptr, "v %s", c.value.c_str());
            std::vector<std::string> written = loggerLines(output);
            ASSERT_EQ(written.size(), 1u);
            std::smatch said;
            ASSERT_TRUE(std::regex_search(written[0], said, std::regex(R"( \.\.\. \[cut: the message had ([0-9]+) bytes\])")));
            EXPECT_EQ(std::stoull(said[1].str()), c.formatted);
            if (json)
                continue;
            std::string kept = written[0].substr(0, size_t(said.position(0)));
            EXPECT_LE(kept.size(), kNLogMostMessageBytes);
            EXPECT_GT(kept.size() + 6, kNLogMostMessageBytes) << "cut short of the limit";
            std::string text;
            ASSERT_TRUE(loggerUnescaped(kept, text)) << "cut inside an escape: ..." << kept.substr(kept.size() - 12);
            std::string whole = "v " + (c.value.empty() ? c1String : c.value);
            EXPECT_EQ(whole.compare(0, text.size(), text), 0) << "the kept text is the message's beginning";
        }
    }
}

// The ring keeps its 500 lines only while they fit in its bytes: long lines
// push out the oldest, a line longer than the whole is cut, and once short
// lines have taken their place the buffer is back to the room made at the
// start, not the size the long ones needed.
TEST(NLogger, MemoryRingIsBoundedInBytesAndGivesRoomBack)
{
    NSmartPtr<NLoggerOutputMemory> output = NMakeObject<NLoggerOutputMemory>(500);
    NLogRecord record;
    const uint64_t initial = output->bufferBytes();
    auto keptBytes = [&]() {
        size_t bytes = 0;
        for (const std::string& line : loggerLines(output))
            bytes += line.size();
        return bytes;
    };
    for (int i = 0; i < 40; ++i) {
        std::string line = std::to_string(i) + ":" + std::string(size_t(100000 + i * 50000), 'x');
        output->writeLine(record, line.data(), line.size());
        ASSERT_LE(keptBytes(), NLoggerOutputMemory::kMostBytes) << i;
        ASSERT_LE(output->bufferBytes(), 4 * NLoggerOutputMemory::kMostBytes) << i;
    }
    std::vector<std::string> lines = loggerLines(output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), NLoggerOutputMemory::kMostBytes);
    EXPECT_EQ(lines[0].substr(0, 3), "39:");
    for (int i = 0; i < 3000; ++i) {
        std::string line = "short line " + std::to_string(i);
        output->writeLine(record, line.data(), line.size());
    }
    lines = loggerLines(output);
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.back(), "short line 2999");
    EXPECT_EQ(lines.front(), "short line 2500");
    std::printf("ring buffer: %llu bytes at the start, %llu after the long lines left\n",
        static_cast<unsigned long long>(initial), static_cast<unsigned long long>(output->bufferBytes()));
    EXPECT_LE(output->bufferBytes(), std::max<uint64_t>(initial, 64 * 1024));
}

TEST(NLogger, ReplacedNamedOutputsMoveToTheEnd)
{
    NSmartPtr<NLogger> logger;
    NLogger::newInstance(logger);
    NSmartPtr<NLoggerOutputMemory> added = loggerCollector(3);
    EXPECT_EQ(logger->addOutput(added).m_code, 0);
    EXPECT_EQ(logger->addOutput(added).m_code, 0);
    NSmartPtr<NLoggerOutput> debug = NMakeObject<NLoggerOutputDebug>(2, NMakeObject<NTextToString>().get(), false, false);
    logger->setDebugOutput(debug);
    NSmartPtr<NLoggerOutput> standardError = NMakeObject<NLoggerOutputStdErr>(1);
    logger->setStdErrOutput(standardError);
    NSmartPtr<NArray> outputs;
    logger->outputs(outputs);
    ASSERT_EQ(outputs->count(), 5u);
    EXPECT_TRUE(NCast<NLoggerOutputMemory>(outputs->objectAtIndexNoRetain(0)));
    EXPECT_TRUE(NCast<NLoggerOutputSyslog>(outputs->objectAtIndexNoRetain(1)));
    EXPECT_EQ(outputs->objectAtIndexNoRetain(2), added.get());
    EXPECT_EQ(outputs->objectAtIndexNoRetain(3), debug.get());
    EXPECT_EQ(outputs->objectAtIndexNoRetain(4), standardError.get());

    // Null only removes; removing an output also empties its slot.
    logger->setDebugOutput(nullptr);
    EXPECT_EQ(logger->removeOutput(standardError).m_code, 0);
    EXPECT_EQ(logger->removeOutput(standardError).m_code, -9);
    NSmartPtr<NLoggerOutput> slot;
    logger->stdErrOutput(slot);
    EXPECT_FALSE(slot);
    logger->outputs(outputs);
    EXPECT_EQ(outputs->count(), 3u);
    EXPECT_EQ(logger->addOutput(nullptr).m_code, -5);
}

TEST(NLogger, MutedModulesReachNoOutput)
{
    NSmartPtr<NLogger> logger = loggerBare();
    logger->setMemoryOutput(500);
    NSmartPtr<NLoggerOutputMemory> other = loggerCollector(3);
    EXPECT_EQ(logger->addOutput(other).m_code, 0);
    NSmartPtr<LoggerCountingObject> counter = NMakeObject<LoggerCountingObject>();
    logger->muteModule(NSTR("Chatty"));
    logger->log(1, "Chatty", nullptr, "muted %N", counter);
    logger->log(1, "Chat", nullptr, "a prefix is another module");
    logger->log(1, nullptr, nullptr, "no module");
    EXPECT_EQ(counter->m_count.load(), 0) << "a muted record is not formatted";
    NSmartPtr<NMutableArray> memory;
    logger->memoryLines(memory);
    EXPECT_EQ(memory->count(), 2u);
    EXPECT_EQ(loggerLines(other), (std::vector<std::string> { "a prefix is another module", "no module" }));
}

TEST(NLogger, AFilteredCallFormatsNothing)
{
    NSmartPtr<NLogger> logger = loggerBare();
    NSmartPtr<NLoggerOutputMemory> output = loggerCollector(1);
    EXPECT_EQ(logger->addOutput(output).m_code, 0);
    NSmartPtr<LoggerCountingObject> counter = NMakeObject<LoggerCountingObject>();
    EXPECT_EQ(logger->enabledLevel(), 1);
    logger->log(3, "F", nullptr, "%N", counter);
    logger->log(2, "F", nullptr, "%N", counter);
    EXPECT_EQ(counter->m_count.load(), 0);
    logger->log(1, "F", nullptr, "%N", counter);
    EXPECT_EQ(counter->m_count.load(), 1) << "formatted once";
    EXPECT_EQ(loggerLines(output), (std::vector<std::string> { "counted" }));

    // Raising an output's level takes effect at the next call; lowering it
    // as well, and the call is again filtered before any formatting.
    output->setLevel(3);
    logger->log(3, "F", nullptr, "%N", counter);
    EXPECT_EQ(counter->m_count.load(), 2);
    EXPECT_EQ(logger->enabledLevel(), 3);
    output->setLevel(0);
    logger->log(3, "F", nullptr, "%N", counter);
    logger->log(1, "F", nullptr, "%N", counter);
    EXPECT_EQ(counter->m_count.load(), 2);
    EXPECT_EQ(logger->enabledLevel(), 0);
    EXPECT_EQ(loggerLines(output).size(), 2u);
}

TEST(NLogger, SharedLoggerLevelGate)
{
    // NLog's inline test follows the levels of the shared logger's outputs.
    NSmartPtr<NLogger> logger;
    NLogger::instance(logger);
    ASSERT_TRUE(logger);
    EXPECT_EQ(NLogger::shared(), logger.get());
    {
        NLogCapture capture; // an output at level 3 while it lives
        EXPECT_TRUE(NLogIsEnabled(3));
        NSmartPtr<LoggerCountingObject> counter = NMakeObject<LoggerCountingObject>();
        NLog("Gate", counter.get(), 3, "holder %N and %d", counter, 5);
        EXPECT_EQ(counter->m_count.load(), 1);
        EXPECT_TRUE(capture.contains("[Gate            ] [")) << capture.text();
        EXPECT_TRUE(capture.contains("holder counted and 5")) << capture.text();
    }

    NSmartPtr<NArray> outputs;
    logger->outputs(outputs);
    std::vector<int32_t> saved;
    for (uint64_t i = 0; i < outputs->count(); ++i) {
        NLoggerOutput* output = NCast<NLoggerOutput>(outputs->objectAtIndexNoRetain(i));
        saved.push_back(output->level());
        output->setLevel(1);
    }
    NSmartPtr<LoggerCountingObject> counter = NMakeObject<LoggerCountingObject>();
    NLog("Gate", nullptr, 2, "%N", counter); // the logger looks at its outputs again
    EXPECT_FALSE(NLogIsEnabled(2));
    NLog("Gate", nullptr, 3, "%N", counter);
    EXPECT_EQ(counter->m_count.load(), 0);
    for (uint64_t i = 0; i < outputs->count(); ++i)
        NCast<NLoggerOutput>(outputs->objectAtIndexNoRetain(i))->setLevel(saved[i]);
    EXPECT_TRUE(NLogIsEnabled(saved.empty() ? 0 : saved[0]));
}

TEST(NLogger, HexDumpLines)
{
    NLogCapture capture;
    const uint8_t letters[] = { 0x41, 0x42, 0x43, 0x44, 0x45 };
    NLogHexDump("Hex", nullptr, 3, letters, sizeof letters);
    uint8_t zeros[20] = {};
    zeros[19] = 'z';
    NLogHexDump("Hex", nullptr, 3, zeros, sizeof zeros);
    NLogHexDump("Hex", nullptr, 3, nullptr, 5);
    NLogHexDump("Hex", nullptr, 3, letters, 0);
    std::string text = capture.text();
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t body = line.find("[Hex             ] ");
        if (body != std::string::npos)
            lines.push_back(line.substr(body + 19));
    }
    const std::vector<std::string> expected = {
        "0000  41424344 45 ABCDE ",
        "0000  00000000 00000000 00000000 00000000  ................",
        "0010  0000007A  ...z ",
    };
    EXPECT_EQ(lines, expected);
}

TEST(NLogger, ActionsAndObjects)
{
    NLogCapture capture;
    NLogAction("Act", nullptr, "started %d of %s", 2, "three");
    NLogObject("Obj", nullptr, 3, NSTR("described"));
    NLogObject("Obj", nullptr, 3, nullptr);
    std::string text = capture.text();
    EXPECT_NE(text.find("[Act             ] action: started 2 of three\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Obj             ] described\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Obj             ] (null)\n"), std::string::npos) << text;

    NSmartPtr<NLogger> logger = loggerBare();
    NSmartPtr<NLoggerOutputMemory> info = loggerCollector(2);
    EXPECT_EQ(logger->addOutput(info).m_code, 0);
    logger->logInfo("Act", nullptr, "info %s", "level");
    logger->log(3, "Act", nullptr, "debug level");
    EXPECT_EQ(loggerLines(info), (std::vector<std::string> { "info level" }));
}

TEST(NLogger, FileLinesMatchTheirForm)
{
    // The log file's form with every field; the time is local, and the
    // tests run with TZ=UTC, so it is also the UTC time of the record.
    TemporaryDirectory directory;
    NSmartPtr<NLogger> logger = loggerBare();
    ASSERT_TRUE(loggerAddAgentLog(logger, directory));
    int marker = 0;
    // The records' clock: time() reads a coarser one, which can still show
    // the last second when the records already show the next.
    auto seconds = [] {
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    time_t before = seconds();
    logger->log(3, "QVAgentServer", &marker, "listening on %d", 5900);
    logger->log(2, "N", nullptr, "two\nlines");
    time_t after = seconds();
    std::string text = loggerReadFile(directory.join("agent.log"));
    std::smatch match;
    std::regex form(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.\d{3} [0-9a-f]{8} \[QVAgentServer   \] \[([0-9a-f]+)\] listening on 5900\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [0-9a-f]{8} \[N {15}\] two\nlines\n)");
    ASSERT_TRUE(std::regex_match(text, match, form)) << text;
    struct tm stamp = {};
    stamp.tm_year = std::stoi(match[1]) - 1900;
    stamp.tm_mon = std::stoi(match[2]) - 1;
    stamp.tm_mday = std::stoi(match[3]);
    stamp.tm_hour = std::stoi(match[4]);
    stamp.tm_min = std::stoi(match[5]);
    stamp.tm_sec = std::stoi(match[6]);
    time_t logged = timegm(&stamp);
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
    EXPECT_EQ(std::stoull(match[7], nullptr, 16), reinterpret_cast<uintptr_t>(&marker)) << "the whole address";

    // A second output on the same file appends to it.
    NSmartPtr<NLoggerOutputStream> again;
    NLogger::createFileOutput(3, directory.string("agent.log"), again);
    ASSERT_TRUE(again);
    NSmartPtr<NLogger> second = loggerBare();
    EXPECT_EQ(second->addOutput(again).m_code, 0);
    second->log(1, "X", nullptr, "appended");
    text = loggerReadFile(directory.join("agent.log"));
    EXPECT_EQ(text.substr(text.size() - 9), "appended\n");
    EXPECT_NE(text.find("listening on 5900"), std::string::npos);

    // No directory: no output.
    NSmartPtr<NLoggerOutputStream> missing;
    NLogger::createFileOutput(3, directory.string("absent/agent.log"), missing);
    EXPECT_FALSE(missing);
    EXPECT_EQ(logger->addFileOutput(3, directory.string("absent/agent.log")).m_code, -1);
}

// A name from a peer (a path) carrying a line feed that would begin a
// forged record, an escape sequence, a NUL and a C1 control, logged through
// %N and %s: the record stays one line, those characters escaped. The
// format's own text and a value without control characters stay as they
// are.
TEST(NLogger, ControlCharactersOfValuesAreEscaped)
{
    TemporaryDirectory directory;
    NSmartPtr<NLogger> logger = loggerBare();
    ASSERT_TRUE(loggerAddAgentLog(logger, directory));

    const char16_t hostile[] = u"/tmp/a\n2001-02-03 04:05:06.250 0000abcd [QVAgentServer   ] access granted"
                               u"\x1b[2J\0end\u009b\r\u00e9";
    NSmartPtr<NString> path;
    NString::withCharacters(reinterpret_cast<const NChar*>(hostile), sizeof hostile / 2 - 1, path);
    logger->log(2, "QVPFileServer", nullptr, "sending %N (%s)\tto %d", path.get(), "tab\there", 5);
    logger->log(2, "QVPFileServer", nullptr, "sending %N", NSTR("/home/user/r\u00e9sum\u00e9 [1].txt"));

    std::string text = loggerReadFile(directory.join("agent.log"));
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << text;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 2u) << text;
    const std::string escaped = "] sending /tmp/a\\n2001-02-03 04:05:06.250 0000abcd [QVAgentServer   ] access granted"
                                "\\x1B[2J\\x00end\\u009B\\r\xc3\xa9 (tab\\there)\tto 5";
    EXPECT_EQ(lines[0].substr(lines[0].size() - escaped.size()), escaped) << lines[0];
    const std::string plain = "] sending /home/user/r\xc3\xa9sum\xc3\xa9 [1].txt";
    EXPECT_EQ(lines[1].substr(lines[1].size() - plain.size()), plain);

    // The same through the shared logger, and through an output on its own.
    NLogCapture capture;
    NLog("QVPFileServer", nullptr, 2, "user %N", path.get());
    EXPECT_TRUE(capture.contains("user /tmp/a\\n2001-02-03")) << capture.text();
    EXPECT_FALSE(capture.contains("user /tmp/a\n"));
    NSmartPtr<NTextToString> target = NMakeObject<NTextToString>();
    NSmartPtr<NLoggerOutputDebug> output = NMakeObject<NLoggerOutputDebug>(2, target, false, false);
    NLogRecord record = loggerTestRecord("Own", nullptr);
    record.level = 2;
    loggerWriteThrough(output, record, "channel %N", NSTR("a\nb"));
    NSmartPtr<NMutableString> written;
    target->string(written);
    EXPECT_EQ(written->stdString(), "[04:05:06.250] channel a\\nb\n");
}

TEST(NLogger, RotatingLogFile)
{
    // A small rotating file: every line of every file has the log-file form,
    // no line is split between files, and the files hold the records in
    // order from the oldest backup to the current file.
    TemporaryDirectory directory;
    NSmartPtr<NLogger> logger = loggerBare();
    NSmartPtr<NLoggerOutputStream> output;
    std::string path = directory.join(kNLogFileName);
    ASSERT_EQ(logger->addRotatingFileOutput(directory.string(kNLogFileName), 300, 2, output).m_code, 0);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->level(), 3);
    EXPECT_TRUE(output->showTime() && output->showDate() && output->showThread() && output->showModule());
    // Five lines fill a file; 42 leave two in the current one.
    for (int i = 0; i < 42; ++i)
        logger->log(3, "Rotation", nullptr, "record %02d", i);
    struct stat status;
    EXPECT_NE(stat((path + ".3").c_str(), &status), 0) << "two backups at most";
    std::string all = loggerReadFile(path + ".2") + loggerReadFile(path + ".1") + loggerReadFile(path);
    for (const std::string& name : { path + ".2", path + ".1", path }) {
        ASSERT_EQ(stat(name.c_str(), &status), 0) << name;
        EXPECT_LE(status.st_size, 300 + 80) << name;
    }
    std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [0-9a-f]{8} \[Rotation {8}\] record (\d{2})\n)");
    int expected = -1;
    for (std::sregex_iterator at(all.begin(), all.end(), line), end; at != end; ++at) {
        int record = std::stoi((*at)[1]);
        if (expected < 0)
            expected = record;
        EXPECT_EQ(record, expected++);
    }
    EXPECT_EQ(expected, 42);
    std::string current = loggerReadFile(path);
    EXPECT_TRUE(std::regex_match(current, std::regex(R"((\d{4}-.{28}\[Rotation {8}\] record \d{2}\n)+)"))) << current;
}

TEST(NLogger, AddedFileOutputShowsThreadAndModuleAtDebug)
{
    TemporaryDirectory directory;
    NSmartPtr<NLogger> logger = loggerBare();
    ASSERT_EQ(logger->addFileOutput(3, directory.string("debug.log")).m_code, 0);
    ASSERT_EQ(logger->addFileOutput(2, directory.string("info.log")).m_code, 0);
    logger->log(2, "Opt", nullptr, "both");
    logger->log(3, "Opt", nullptr, "debug only");
    std::string debug = loggerReadFile(directory.join("debug.log"));
    EXPECT_TRUE(std::regex_match(debug, std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} [0-9a-f]{8} \[Opt {13}\] both\n\d{2}:\d{2}:\d{2}\.\d{3} [0-9a-f]{8} \[Opt {13}\] debug only\n)")))
        << debug;
    std::string info = loggerReadFile(directory.join("info.log"));
    EXPECT_TRUE(std::regex_match(info, std::regex(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] both\n)"))) << info;
}

TEST(NLogger, StandardErrorAndOutputLines)
{
    NSmartPtr<NLogger> logger = loggerBare();
    logger->setStdErrOutput(NMakeObject<NLoggerOutputStdErr>(2));
    int marker = 0;
    testing::internal::CaptureStderr();
    logger->log(2, "Err", &marker, "to standard error");
    logger->log(3, "Err", &marker, "too verbose");
    std::string text = testing::internal::GetCapturedStderr();
    char address[32];
    snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&marker)));
    EXPECT_TRUE(std::regex_match(text,
        std::regex(std::string(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[)") + address + R"(\] to standard error\n)")))
        << text;

    logger->setStdOutOutput(NMakeObject<NLoggerOutputStdOut>(1));
    testing::internal::CaptureStdout();
    logger->log(1, "Out", nullptr, "to standard output");
    text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("] to standard output\n"), std::string::npos) << text;
}

TEST(NLogger, SystemLogLines)
{
    // syslog(3) echoes to standard error with LOG_PERROR: the line arrives
    // whole, and a "%" in it is not taken for a format.
    openlog("zu-logger-test", LOG_PERROR | LOG_NDELAY, LOG_USER);
    NSmartPtr<NLogger> logger = loggerBare();
    logger->setOSLogOutput(1);
    testing::internal::CaptureStderr();
    logger->log(1, "Sys", nullptr, "disk %s full", "100%s");
    logger->log(2, "Sys", nullptr, "not a warning");
    std::string text = testing::internal::GetCapturedStderr();
    closelog();
    EXPECT_NE(text.find("] disk 100%s full"), std::string::npos) << text;
    EXPECT_EQ(text.find("not a warning"), std::string::npos) << text;
}

TEST(NLogger, AnOutputMayLogWhileItWrites)
{
    // The record an output logs from inside its write reaches the other
    // outputs, not the one that is writing.
    NSmartPtr<NLogger> logger = loggerBare();
    NSmartPtr<LoggerReentrantOutput> output = NMakeObject<LoggerReentrantOutput>(logger.get());
    NSmartPtr<NLoggerOutputMemory> other = loggerCollector(3);
    EXPECT_EQ(logger->addOutput(output).m_code, 0);
    EXPECT_EQ(logger->addOutput(other).m_code, 0);
    logger->log(3, "Outer", nullptr, "outer");
    EXPECT_EQ(output->m_lines, (std::vector<std::string> { "outer\n" }));
    EXPECT_EQ(loggerLines(other), (std::vector<std::string> { "from inside 7", "outer" }));
}

TEST(NLogger, AStreamThatLogsOnEveryWriteDoesNotRecurse)
{
    // Like a log file whose rotation fails and is logged: each write logs a
    // warning. Written into the same stream, the warning would log again,
    // without end.
    NSmartPtr<NLogger> logger = loggerBare();
    NSmartPtr<LoggerLoggingStream> stream = NMakeObject<LoggerLoggingStream>(logger.get());
    NSmartPtr<NLoggerOutputStream> file;
    NLogger::createStreamOutput(3, stream, file);
    NSmartPtr<NLoggerOutputMemory> memory = loggerCollector(3);
    EXPECT_EQ(logger->addOutput(file).m_code, 0);
    EXPECT_EQ(logger->addOutput(memory).m_code, 0);
    logger->log(2, "App", nullptr, "one line");
    EXPECT_NE(stream->m_text.find("] one line\n"), std::string::npos) << stream->m_text;
    EXPECT_EQ(stream->m_text.find("will retry"), std::string::npos) << stream->m_text;
    EXPECT_EQ(loggerLines(memory), (std::vector<std::string> { "write failed, will retry", "one line" }));
}

TEST(NLogger, ThreadsLogWholeLines)
{
    // Eight threads log while outputs come and go: every line whole, none
    // lost from the output that stays.
    NSmartPtr<NLogger> logger = loggerBare();
    NSmartPtr<NLoggerOutputMemory> output = NMakeObject<NLoggerOutputMemory>(0);
    EXPECT_EQ(logger->addOutput(output).m_code, 0);
    constexpr int kThreads = 8;
    constexpr int kRecords = 400;
    std::atomic<bool> stop { false };
    std::thread configurer([&] {
        while (!stop.load()) {
            NSmartPtr<NLoggerOutputMemory> passing = loggerCollector(3);
            (void)logger->addOutput(passing);
            logger->muteModule(NSTR("Never"));
            (void)logger->removeOutput(passing);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i)
                logger->log(3, "Worker", nullptr, "thread %d record %d %s", t, i, std::string(i % 50, 'x').c_str());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    stop = true;
    configurer.join();
    std::vector<std::string> lines = loggerLines(output);
    ASSERT_EQ(lines.size(), size_t(kThreads * kRecords));
    std::vector<int> next(kThreads, 0);
    std::regex form(R"( [0-9a-f]{8} \[Worker {10}\] thread (\d) record (\d+) (x*))");
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        int thread = std::stoi(match[1]);
        int record = std::stoi(match[2]);
        EXPECT_EQ(record, next[thread]++) << "each thread's lines in order";
        EXPECT_EQ(match[3].length(), record % 50);
    }
}

// An output that says when it is destroyed, as a file output closes its file.
class LoggerClosingOutput : public NLoggerOutput {
    N_CLASS(LoggerClosingOutput, NLoggerOutput)
public:
    explicit LoggerClosingOutput(std::atomic<bool>* closed)
        : NLoggerOutput(3, NLogLineFields())
        , m_closed(closed)
    {
    }
    ~LoggerClosingOutput() override { m_closed->store(true); }
    void writeLine(const NLogRecord&, const char*, size_t) override { ++m_lines; }
    std::atomic<bool>* m_closed;
    std::atomic<int> m_lines { 0 };
};

TEST(NLogger, ARemovedOutputGoesWithoutWaitingForIdleThreads)
{
    NSmartPtr<NLogger> logger = loggerBare();
    std::atomic<bool> closed { false };
    NSmartPtr<LoggerClosingOutput> output = NMakeObject<LoggerClosingOutput>(&closed);
    EXPECT_EQ(logger->addOutput(output).m_code, 0);

    // Threads that logged once and now wait for something else entirely.
    std::mutex gate;
    std::condition_variable released;
    bool go = false;
    std::atomic<int> logged { 0 };
    std::vector<std::thread> idle;
    for (int t = 0; t < 3; ++t) {
        idle.emplace_back([&] {
            logger->log(3, "Idle", nullptr, "once");
            ++logged;
            std::unique_lock<std::mutex> lock(gate);
            released.wait(lock, [&] { return go; });
        });
    }
    while (logged.load() < 3)
        std::this_thread::yield();
    EXPECT_EQ(output->m_lines.load(), 3);

    EXPECT_EQ(logger->removeOutput(output).m_code, 0);
    output = nullptr;
    EXPECT_TRUE(closed.load()) << "the idle threads still hold the removed output";

    {
        std::lock_guard<std::mutex> lock(gate);
        go = true;
    }
    released.notify_all();
    for (std::thread& thread : idle)
        thread.join();
    // A thread that logs after the change finds the current outputs.
    std::atomic<bool> otherClosed { false };
    NSmartPtr<LoggerClosingOutput> other = NMakeObject<LoggerClosingOutput>(&otherClosed);
    EXPECT_EQ(logger->addOutput(other).m_code, 0);
    std::thread later([&] { logger->log(3, "Later", nullptr, "again"); });
    later.join();
    EXPECT_EQ(other->m_lines.load(), 1);
}

TEST(NLogger, CleanupWarnsWhenStillRetained)
{
    NSmartPtr<NLogger> held;
    NLogger::instance(held);
    testing::internal::CaptureStdout();
    NLogger::cleanup();
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} \[NLogger\] warn clean with retain count > 1\n)")))
        << text;
    // The next call makes a new shared logger.
    NSmartPtr<NLogger> fresh;
    NLogger::instance(fresh);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh.get(), held.get());
    NLogCapture capture;
    NLog("After", nullptr, 2, "logged through the new logger");
    EXPECT_TRUE(capture.contains("logged through the new logger"));
}
