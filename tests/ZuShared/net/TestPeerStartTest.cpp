// The rules every test with an outside peer follows: a peer gets a minute
// to listen, one that ends without listening is missing at once, and a
// missing peer skips its test only where the run does not require real
// servers (scripts/test requires them: there it fails).

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

// A new empty file for a peer's output.
std::string peerLog(const char* name)
{
    std::string path = testpath::temporaryPattern(name);
    int descriptor = mkstemp(path.data());
    if (descriptor >= 0)
        close(descriptor);
    return path;
}

// A Python peer that listens on `port` only after `delay` seconds.
std::vector<std::string> latePeer(int64_t port, double delay)
{
    std::string script = "import socket, time\n"
                         "time.sleep("
        + std::to_string(delay)
        + ")\n"
          "s = socket.socket()\n"
          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
          "s.bind(('127.0.0.1', "
        + std::to_string(port)
        + "))\n"
          "s.listen()\n"
          "while True:\n"
          "    s.accept()[0].close()\n";
    return { NOracle::kPython, "-c", script };
}

// The results a statement reports, without them counting for this test.
void collectReports(void (*statement)(), ::testing::TestPartResultArray& results)
{
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    statement();
}

void pythonPeerMissing()
{
    ZU_REAL_SERVER_MISSING("python peer not started: " << "no listener on port " << 1);
}

} // namespace

// Under a busy machine's load a Python peer took more than 5 s to listen;
// it is waited for, not taken for missing.
TEST(TestPeers, APeerThatListensLateIsWaitedFor)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    tlspeer::Peer peer;
    ASSERT_TRUE(peer.pickPort());
    std::string log = peerLog("zu-late-peer");
    ASSERT_TRUE(peer.start(latePeer(peer.port(), 6.0), log));
    nettest::Clock::time_point begin = nettest::Clock::now();
    EXPECT_TRUE(peer.waitForPort()) << tlspeer::readFile(log);
    EXPECT_GE(nettest::secondsSince(begin), 5.0);
    peer.stop();
    std::remove(log.c_str());
}

// A peer that ends without listening is missing at once: the minute is
// for peers that are still coming up.
TEST(TestPeers, APeerThatEndsIsMissingAtOnce)
{
    tlspeer::Peer peer;
    ASSERT_TRUE(peer.pickPort());
    std::string log = peerLog("zu-ended-peer");
    ASSERT_TRUE(peer.start({ "/bin/sh", "-c", "exit 3" }, log));
    nettest::Clock::time_point begin = nettest::Clock::now();
    EXPECT_FALSE(peer.waitForPort());
    EXPECT_LT(nettest::secondsSince(begin), kNTestPeerStartSeconds / 2);
    std::remove(log.c_str());
}

// A missing peer fails the test where real servers are required, and is a
// skip only elsewhere.
TEST(TestPeers, AMissingPeerFailsWhereRealServersAreRequired)
{
    struct Case {
        const char* required;
        ::testing::TestPartResult::Type expected;
    };
    const Case cases[] = {
        { "1", ::testing::TestPartResult::kFatalFailure },
        { "yes", ::testing::TestPartResult::kFatalFailure },
        { "0", ::testing::TestPartResult::kSkip },
        { "", ::testing::TestPartResult::kSkip },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.required);
        tlspeer::ScopedEnvironment required("ZU_REQUIRE_REAL_SERVERS", c.required);
        ::testing::TestPartResultArray results;
        collectReports(pythonPeerMissing, results);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.GetTestPartResult(0).type(), c.expected);
        std::string message = results.GetTestPartResult(0).message();
        EXPECT_NE(message.find("python peer not started: no listener on port 1"), std::string::npos) << message;
    }
}
