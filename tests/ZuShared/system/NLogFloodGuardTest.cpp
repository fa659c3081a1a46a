// A log stream that summarises floods: lines of one kind (module and
// format) beyond a few a second are counted and told in one line once the
// second is over; a kind that keeps flooding is told less and less often; a
// kind that does not flood, and every other kind meanwhile, is written
// whole. Through a logger and a stream output as the application's log
// file has them, on a clock the test moves.
#include "ZuShared/system/NLogFloodGuard.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStream.h"

namespace {

class GuardedLog {
public:
    explicit GuardedLog(NLogFloodGuard::Limits limits = NLogFloodGuard::Limits())
    {
        NLogger::newInstance(m_logger);
        m_logger->removeAllOutputs();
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
