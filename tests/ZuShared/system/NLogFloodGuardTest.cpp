// A log stream that summarises floods: lines of one kind (module and
// format) beyond a few a second are counted and told in one line once the
// second is over; a kind that keeps flooding is told less and less often; a
// kind that does not flood, and every other kind meanwhile, is written
// whole. Through a logger and a stream output as the application's log
// file has them, on a clock the test moves.
#include "ZuShared/system/NLogFloodGuard.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStream.h"
#include "ZuShared/text/NString.h"

namespace {

class GuardedLog {
public:
    // On a logger of its own, or on the shared one (which NLog, NLogAction
    // and NLogHexDump write to) until the log goes.
    enum class On { OwnLogger, SharedLogger };

    explicit GuardedLog(NLogFloodGuard::Limits limits = NLogFloodGuard::Limits(), On on = On::OwnLogger)
    {
        if (on == On::SharedLogger) {
            NLogger::instance(m_logger);
        } else {
            NLogger::newInstance(m_logger);
            m_logger->removeAllOutputs();
        }
        NMutableData::create(m_data);
        NSmartPtr<NDataOutputStream> stream;
        NDataOutputStream::withData(m_data, stream);
        m_output = NMakeObject<NLoggerOutputStream>(kNLogLevelDebug, stream.get());
        m_output->setShowTime(false);
        m_output->setShowObject(false);
        m_output->setShowModule(true);
        m_output->guardAgainstFloods(limits, [this] { return m_now; });
        (void)m_logger->addOutput(m_output);
    }
    ~GuardedLog()
    {
        if (m_output)
            (void)m_logger->removeOutput(m_output);
    }

    NLogger* logger() { return m_logger.get(); }
    // Lets go of the output (what it wrote stays readable): its last
    // reference when the logger no longer has it.
    void releaseOutput() { m_output = nullptr; }
    NLoggerOutputStream* output() { return m_output.get(); }

    // Lines of one kind: the same module and format, their values varying.
    void accepted(int number) { m_logger->log(3, "Crowd", nullptr, "localAccept: 10.0.%d.%d", number / 256, number % 256); }
    void stopped(int number) { m_logger->log(2, "Crowd", nullptr, "qvp %d finished with -103", number); }
    void session(const char* text) { m_logger->log(2, "Session", nullptr, "%s", text); }
    void advance(double seconds) { m_now += seconds; }

    // Every line written so far, and those matching `pattern`.
    std::vector<std::string> lines()
    {
        std::string text(reinterpret_cast<const char*>(m_data->bytes()), size_t(m_data->length()));
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::vector<std::string> matching(const std::string& pattern)
    {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            if (std::regex_search(line, std::regex(pattern)))
                out.push_back(line);
        }
        return out;
    }

private:
    double m_now = 1000.0;
    NSmartPtr<NLogger> m_logger;
    NSmartPtr<NMutableData> m_data;
    NSmartPtr<NLoggerOutputStream> m_output;
};

} // namespace

// A thousand lines of one kind in one second: ten are written and one line
// tells of the other 990 once the second is over; the lines of another kind
// in the same second are all written; a kind that never floods is never
// summarised.
TEST(NLogFloodGuard, AFloodIsCountedAndToldOnceItsSecondIsOver)
{
    GuardedLog log;
    for (int i = 0; i < 1000; ++i) {
        log.accepted(i);
        if (i % 100 == 0)
            log.session("Access code is valid");
        if (i % 200 == 0)
            log.advance(0.1);
    }
    EXPECT_EQ(log.matching("localAccept").size(), 10u);
    EXPECT_EQ(log.matching("Access code is valid").size(), 10u);
    EXPECT_TRUE(log.matching("were not written").empty());
    // Any line after the second tells what the second held back.
    log.advance(1.0);
    log.session("sending auth result to remote: 0");
    std::vector<std::string> told = log.matching("were not written");
    ASSERT_EQ(told.size(), 1u) << log.lines().back();
    EXPECT_NE(told[0].find("[Crowd           ] 990 lines like \"localAccept: 10.0.%d.%d\" were not written in"),
        std::string::npos)
        << told[0];
    EXPECT_EQ(log.matching("sending auth result").size(), 1u);
}

// A flood that goes on: after its first second a kind is told at doubling
// intervals up to the longest window, with none of its lines written in
// between, so ten minutes of a hundred lines a second write a few dozen
// lines; once it comes no faster than the burst again, its lines are
// written again. Every line held back is counted in exactly one summary.
TEST(NLogFloodGuard, ALastingFloodIsToldLessAndLessOften)
{
    NLogFloodGuard::Limits limits;
    limits.burst = 10;
    limits.window = 1.0;
    limits.longestWindow = 64.0;
    GuardedLog log(limits);
    const int seconds = 600;
    for (int second = 0; second < seconds; ++second) {
        for (int i = 0; i < 100; ++i) {
            log.stopped(second * 100 + i);
            log.advance(0.01);
        }
    }
    std::vector<std::string> written = log.matching("finished with -103");
    std::vector<std::string> told = log.matching("were not written");
    // 10 of the first second, then summaries at 1, 2, 4, ... 64 s and every
    // 64 s after.
    EXPECT_EQ(written.size() - told.size(), 10u);
    EXPECT_LE(told.size(), 16u);
    EXPECT_GE(told.size(), 12u);
    uint64_t held = 0;
    std::regex count("\\] (\\d+) lines like \"qvp %d finished with -103\"");
    for (const std::string& line : told) {
        std::smatch found;
        ASSERT_TRUE(std::regex_search(line, found, count)) << line;
        held += std::stoull(found[1]);
    }
    // Calm again: two a second for three seconds, after the last window.
    log.advance(130.0);
    for (int i = 0; i < 6; ++i) {
        log.stopped(100000 + i);
        log.advance(0.5);
    }
    std::vector<std::string> after = log.matching("finished with -103");
    std::vector<std::string> toldAfter = log.matching("were not written");
    for (size_t i = told.size(); i < toldAfter.size(); ++i) {
        std::smatch found;
        ASSERT_TRUE(std::regex_search(toldAfter[i], found, count)) << toldAfter[i];
        held += std::stoull(found[1]);
    }
    EXPECT_EQ(held, uint64_t(seconds) * 100 - 10);
    EXPECT_EQ(log.matching("qvp 10000[0-5] finished").size(), 6u);
}

// More kinds than the guard follows: the one seen least recently makes
// room, telling first what it held back; the others are let through.
TEST(NLogFloodGuard, KindsBeyondItsTableAreToldBeforeTheyAreForgotten)
{
    NLogFloodGuard::Limits limits;
    limits.kinds = 4;
    NLogFloodGuard guard(limits, [] { return 5.0; });
    std::vector<NLogFloodGuard::Summary> due;
    const char* formats[] = { "w %d", "x %d", "y %d", "z %d", "v %d" };
    NLogRecord record;
    record.module = "Kinds";
    for (int round = 0; round < 20; ++round) {
        record.format = formats[0];
        EXPECT_EQ(guard.admit(record, due), round < 10) << round;
    }
    for (int k = 1; k < 5; ++k) {
        record.format = formats[k];
        EXPECT_TRUE(guard.admit(record, due)) << formats[k];
    }
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].module, "Kinds");
    EXPECT_EQ(due[0].message.rfind("10 lines like \"w %d\" were not written", 0), 0u) << due[0].message;
    // A record without a format has no kind and is always written.
    record.format = nullptr;
    for (int round = 0; round < 20; ++round)
        EXPECT_TRUE(guard.admit(record, due));
}

namespace {

// The (count, name) pairs a summary names, then "N of M other parties".
struct Told {
    std::vector<std::pair<uint64_t, std::string>> named;
    std::string rest;
};

Told toldOf(const std::string& summary)
{
    Told told;
    size_t at = summary.find(" s: ");
    if (at == std::string::npos)
        return told;
    std::string list = summary.substr(at + 4);
    std::regex party("^(\\d+) of \"([^\"]*)\"(, )?");
    std::smatch found;
    while (std::regex_search(list, found, party)) {
        told.named.emplace_back(std::stoull(found[1]), found[2]);
        list = found.suffix();
    }
    told.rest = list;
    return told;
}

} // namespace

// What a summary says of who the lines were about: the parties the lines'
// strings and objects name, an address with a port counted under the
// address, the first sixteen of a window named with their counts and the
// others counted; numbers name nobody. So an auditor reads from the log who
// came, how often, and whose path was closed, though the lines themselves
// were not written.
TEST(NLogFloodGuard, SummariesNameThePartiesTheLinesWereAbout)
{
    GuardedLog log;
    NLogger* logger = log.logger();
    auto accepted = [&](const std::string& endpoint) {
        logger->log(3, "Listener", nullptr, "localAccept: %s", endpoint.c_str());
    };
    auto closed = [&](const char* stage, const char* party) {
        logger->log(2, "Listener", nullptr, "%llu paths not admitted yet: closing the oldest %s one (of %s) for a newcomer",
            64ull, stage, party);
    };
    // The first ten of each kind are written.
    for (int i = 0; i < 10; ++i) {
        accepted("127.0.0.1:" + std::to_string(1000 + i));
        closed("silent", "127.0.0.1");
    }
    // An attacker's 300 connections from ports of their own, a colleague's
    // one, then twenty strangers once each; the attacker's paths closed
    // 200 times, the colleague's once.
    for (int i = 0; i < 300; ++i) {
        accepted("127.0.3.7:" + std::to_string(40000 + i));
        if (i < 200)
            closed("silent", "127.0.3.7");
    }
    accepted("10.1.2.3:4444");
    closed("greeting", "10.1.2.3");
    for (int k = 1; k <= 20; ++k)
        accepted("127.0.5." + std::to_string(k) + ":5000");
    // One identity again and again; then fresh identities, more than the
    // summary tells apart.
    for (int i = 0; i < 300; ++i)
        logger->log(2, "Actions", nullptr, "got connection request from %N", NSTR("viewer"));
    for (int i = 0; i < 300; ++i)
        logger->log(2, "Actions", nullptr, "got request %s", ("id-" + std::to_string(i)).c_str());
    // Numbers name nobody.
    for (int i = 0; i < 30; ++i)
        logger->log(2, "Server", nullptr, "qvp %p finished with %d", &i, -103);
    log.advance(1.0);
    log.session("sending auth result to remote: 0");

    std::vector<std::string> accepts = log.matching("lines like \"localAccept: %s\"");
    ASSERT_EQ(accepts.size(), 1u) << log.lines().back();
    std::string expected = "321 lines like \"localAccept: %s\" were not written in 1 s: 300 of \"127.0.3.7\", 1 of \"10.1.2.3\"";
    for (int k = 1; k <= 14; ++k)
        expected += ", 1 of \"127.0.5." + std::to_string(k) + "\"";
    expected += ", 6 of 6 other parties";
    EXPECT_NE(accepts[0].find("] " + expected), std::string::npos) << accepts[0];
    EXPECT_TRUE(accepts[0].size() >= expected.size() && accepts[0].compare(accepts[0].size() - expected.size(), expected.size(), expected) == 0)
        << accepts[0];

    std::vector<std::string> closings = log.matching("lines like \"%llu paths not admitted yet");
    ASSERT_EQ(closings.size(), 1u);
    EXPECT_NE(closings[0].find("] 201 lines like \"%llu paths not admitted yet: closing the oldest %s one (of %s) for a "
                               "newcomer\" were not written in 1 s: 200 of \"silent, 127.0.3.7\", 1 of \"greeting, "
                               "10.1.2.3\""),
        std::string::npos)
        << closings[0];

    std::vector<std::string> requests = log.matching("lines like \"got connection request from %N\"");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("290 lines like \"got connection request from %N\" were not written in 1 s: 290 of \"viewer\""),
        std::string::npos)
        << requests[0];

    std::vector<std::string> many = log.matching("lines like \"got request %s\"");
    ASSERT_EQ(many.size(), 1u);
    Told told = toldOf(many[0]);
    ASSERT_EQ(told.named.size(), 16u) << many[0];
    // The first ten were written: the first held was id-10.
    EXPECT_EQ(told.named[0], std::make_pair(uint64_t(1), std::string("id-10")));
    EXPECT_EQ(told.rest, "274 of more than 256 other parties") << many[0];
    EXPECT_LT(many[0].size(), 16u * 40 + 200);

    std::vector<std::string> finished = log.matching("lines like \"qvp %p finished with %d\"");
    ASSERT_EQ(finished.size(), 1u);
    const std::string bare = "lines like \"qvp %p finished with %d\" were not written in 1 s";
    EXPECT_TRUE(finished[0].size() > bare.size() && finished[0].compare(finished[0].size() - bare.size(), bare.size(), bare) == 0)
        << finished[0];
}

// A long name is cut in a summary, never in the middle of a character.
TEST(NLogFloodGuard, ALongPartyNameIsCutInTheSummary)
{
    GuardedLog log;
    std::string name;
    for (int i = 0; i < 60; ++i)
        name += "\xC3\xA9";
    for (int i = 0; i < 12; ++i)
        log.logger()->log(2, "Actions", nullptr, "got connection request from %s", name.c_str());
    log.advance(1.0);
    log.session("next");
    std::vector<std::string> told = log.matching("were not written");
    ASSERT_EQ(told.size(), 1u);
    std::string kept = name.substr(0, NLogFloodGuard::kMostPartyBytes) + "...";
    EXPECT_NE(told[0].find(": 2 of \"" + kept + "\""), std::string::npos) << told[0];
}

// The party of a value: an address and a port count under the address,
// anything else is its own.
TEST(NLogFloodGuard, AnAddressWithAPortIsOneParty)
{
    const std::pair<const char*, const char*> cases[] = {
        { "10.0.0.5:40112", "10.0.0.5" },
        { "[fe80::1]:22", "fe80::1" },
        { "2001:db8::5:40112", "2001:db8::5" },
        // A whole address of its own stays whole.
        { "fe80::1:5", "fe80::1:5" },
        { "10.0.0.5", "10.0.0.5" },
        { "::1", "::1" },
        { "viewer-7", "viewer-7" },
        { "host:abc", "host:abc" },
        { "C:1", "C:1" },
        { "10.0.0.5:123456", "10.0.0.5:123456" },
        { "10.0.0.5:", "10.0.0.5:" },
        { ":5", ":5" },
        { "", "" },
    };
    for (const auto& [value, party] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(NLogFloodGuard::partyOfValue(value), party);
    }
}

namespace {

void writeOnItsOwn(NLoggerOutput* output, const char* format, ...)
{
    NLogRecord record;
    record.level = 2;
    record.module = "Alone";
    record.format = format;
    va_list arguments;
    va_start(arguments, format);
    output->write(record, format, arguments);
    va_end(arguments);
}

} // namespace

// The counts a window still holds are told when the output goes: taken out
// of its logger, all outputs taken out, flushed as the program's end does,
// or destroyed; each summary names its parties and the time it covers.
TEST(NLogFloodGuard, HeldCountsAreToldWhenTheOutputGoes)
{
    enum class Ending { Removed, AllRemoved, Flushed, Destroyed };
    const std::pair<Ending, const char*> endings[] = {
        { Ending::Removed, "removed" },
        { Ending::AllRemoved, "all removed" },
        { Ending::Flushed, "flushed" },
        { Ending::Destroyed, "destroyed" },
    };
    for (const auto& [ending, name] : endings) {
        SCOPED_TRACE(name);
        GuardedLog log;
        // An output on its own, which no logger holds.
        if (ending == Ending::Destroyed)
            (void)log.logger()->removeOutput(log.output());
        for (int i = 0; i < 50; ++i) {
            if (ending == Ending::Destroyed)
                writeOnItsOwn(log.output(), "localAccept: %s", "127.0.3.7:4000");
            else
                log.logger()->log(3, "Alone", nullptr, "localAccept: %s", "127.0.3.7:4000");
            log.advance(0.01);
        }
        EXPECT_TRUE(log.matching("were not written").empty());
        switch (ending) {
        case Ending::Removed:
            (void)log.logger()->removeOutput(log.output());
            break;
        case Ending::AllRemoved:
            log.logger()->removeAllOutputs();
            break;
        case Ending::Flushed:
            log.logger()->flush();
            // Once told, not told again.
            log.logger()->flush();
            break;
        case Ending::Destroyed:
            log.releaseOutput();
            break;
        }
        std::vector<std::string> told = log.matching("were not written");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find("[Alone           ] 40 lines like \"localAccept: %s\" were not written in 0.5 s: 40 of "
                               "\"127.0.3.7\""),
            std::string::npos)
            << told[0];
        EXPECT_EQ(log.matching("localAccept: 127").size(), 10u);
    }
}

namespace {

// In a child process: a flood into a file on the shared logger, then the
// program ends with its window still open.
void floodAndEnd(const std::string& path)
{
    NSmartPtr<NLogger> logger;
    NLogger::instance(logger);
    NSmartPtr<NString> file;
    NString::withStdString(path, kNStringEncodingUTF8, file);
    NSmartPtr<NLoggerOutputStream> output;
    NLogger::createFileOutput(kNLogLevelDebug, file, output);
    if (!output)
        std::exit(3);
    output->setShowModule(true);
    NLogFloodGuard::Limits limits;
    limits.window = 60.0;
    output->guardAgainstFloods(limits);
    (void)logger->addOutput(output);
    output = nullptr;
    logger = nullptr;
    for (int i = 0; i < 50; ++i)
        NLog("Ending", nullptr, 3, "got connection request from %s", "stranger");
    std::exit(0);
}

} // namespace

// The program's end tells what the shared logger's outputs still hold: the
// last second before the end is in the log.
TEST(NLogFloodGuard, HeldCountsAreToldWhenTheProgramEnds)
{
    char folder[] = "/tmp/zu-flood-end-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/log";
    EXPECT_EXIT(floodAndEnd(path), testing::ExitedWithCode(0), "");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    rmdir(folder);
    size_t written = 0;
    for (size_t at = text.find("got connection request from stranger"); at != std::string::npos;
         at = text.find("got connection request from stranger", at + 1))
        ++written;
    EXPECT_EQ(written, 10u) << text;
    EXPECT_NE(text.find("40 lines like \"got connection request from %s\" were not written in "), std::string::npos) << text;
    EXPECT_NE(text.find(": 40 of \"stranger\""), std::string::npos) << text;
}

// A kind is its module and format text, wherever the format lies: two
// actions (whose formats are built on the stack, call after call at one
// address) are two kinds, each summary naming its own; one text kept in two
// places is one kind; each line of a hex dump is a kind of its own, so a
// long dump is written whole.
TEST(NLogFloodGuard, AKindIsItsModuleAndFormatText)
{
    {
        SCOPED_TRACE("two actions");
        GuardedLog log(NLogFloodGuard::Limits(), GuardedLog::On::SharedLogger);
        for (int i = 0; i < 30; ++i) {
            NLogAction("Kinds", nullptr, "a %d", i);
            NLogAction("Kinds", nullptr, "b %d", i);
        }
        log.advance(1.0);
        NLog("Kinds", nullptr, 2, "after");
        EXPECT_EQ(log.matching("\\] action: a \\d+$").size(), 10u);
        EXPECT_EQ(log.matching("\\] action: b \\d+$").size(), 10u);
        EXPECT_EQ(log.matching("\\] 20 lines like \"action: a %d\" were not written").size(), 1u);
        EXPECT_EQ(log.matching("\\] 20 lines like \"action: b %d\" were not written").size(), 1u);
    }
    {
        SCOPED_TRACE("one text in two places");
        GuardedLog log;
        std::string first = "copied %d", second = first;
        ASSERT_NE(first.c_str(), second.c_str());
        for (int i = 0; i < 10; ++i) {
            log.logger()->log(2, "Kinds", nullptr, first.c_str(), i);
            log.logger()->log(2, "Kinds", nullptr, second.c_str(), i);
        }
        EXPECT_EQ(log.matching("\\] copied \\d+$").size(), 10u);
    }
    {
        SCOPED_TRACE("a hex dump");
        GuardedLog log(NLogFloodGuard::Limits(), GuardedLog::On::SharedLogger);
        uint8_t bytes[400];
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = uint8_t('a' + i % 26);
        NLogHexDump("Kinds", nullptr, 3, bytes, sizeof bytes);
        std::vector<std::string> lines = log.matching("\\[Kinds           \\] [0-9A-F]{4}  ");
        ASSERT_EQ(lines.size(), 25u);
        EXPECT_NE(lines[24].find("] 0180  75767778 797A6162 63646566 6768696A  uvwxyzabcdefghij "), std::string::npos)
            << lines[24];
        log.advance(1.0);
        NLog("Kinds", nullptr, 2, "after");
        EXPECT_TRUE(log.matching("were not written").empty());
    }
}
