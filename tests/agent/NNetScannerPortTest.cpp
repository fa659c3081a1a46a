#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/text/NString.h"
#include "agent/NNetScannerPort.h"
#include "agent/NNetScannerServer.h"
#include "agent/NNetScannerService.h"
#include "tests/agent/ScannerTestPeers.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestRealServers.h"

using ScannerTestPeers::PythonServer;

namespace {

// Counts the scanner's reports; the listeners run on the scan thread.
class ScanRecorder : public NObject {
    N_CLASS(ScanRecorder, NObject)
public:
    void onFound(NSmartPtr<NNetScannerIPRange>, NSmartPtr<NNetScannerServer> server)
    {
        if (found.fetch_add(1) == 0 && server) {
            // The scan thread is the only one that changes the probes, and it
            // waits for this call: their states can be read here.
            NMutableArray* services = server->services();
            for (uint64_t i = 0; i < services->count(); ++i) {
                auto* service = static_cast<NNetScannerService*>(services->objectAtIndexNoRetain(i));
                if (service->state() == kNNetScannerServiceIdle)
                    ++idleAtFirstReport;
            }
        }
        lastServer = server.get();
    }
    void onFinished(NSmartPtr<NNetScannerIPRange>) { ++finished; }

    std::atomic<int> found { 0 };
    std::atomic<int> finished { 0 };
    std::atomic<int> idleAtFirstReport { 0 };
    std::atomic<NNetScannerServer*> lastServer { nullptr };
};

// A scanner whose clock is the wall clock plus an offset the test moves.
struct ScanFixture {
    ScanFixture()
    {
        scanner = NMakeObject<NNetScannerPort>(false);
        recorder = NMakeObject<ScanRecorder>();
        scanner->serverFoundList.add(recorder.get(), &ScanRecorder::onFound);
        scanner->finishedList.add(recorder.get(), &ScanRecorder::onFinished);
        scanner->setClockForTesting([this] { return NDate::absoluteNow() + offset.load(); });
    }
    ~ScanFixture() { scanner->stop(); }

    void setServers(std::initializer_list<NNetScannerServer*> servers)
    {
        NSmartPtr<NMutableArray> list;
        NMutableArray::create(list);
        for (NNetScannerServer* server : servers)
            list->addObject(server);
        scanner->setServers(list);
    }
    // Waits for the scan's end; after `jumpAfterMs` the clock jumps past
    // every time-out (never when negative).
    bool waitFinished(int jumpAfterMs, int limitMs = 8000)
    {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (recorder->finished.load() > 0)
                return true;
            int elapsed = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                                  .count());
            if (jumpAfterMs >= 0 && elapsed >= jumpAfterMs)
                offset.store(60.0);
            if (elapsed > limitMs)
                return false;
            usleep(5000);
        }
    }

    NSmartPtr<NNetScannerPort> scanner;
    NSmartPtr<ScanRecorder> recorder;
    std::atomic<double> offset { 0 };
};

NSmartPtr<NNetScannerService> makeProbe(int32_t type, int64_t port)
{
    NSmartPtr<NNetScannerService> probe;
    NNetScannerService::create(type, port, 0, 0, 0, probe);
    return probe;
}

NSmartPtr<NNetScannerServer> loopbackServer()
{
    return NMakeObject<NNetScannerServer>(NSTR("127.0.0.1"));
}

} // namespace

// Each probe against a real peer: validity, version data and the log line of
// a failure. Cases whose peer stays silent end at the scanner's time-out,
// reached by moving the clock.
TEST(NNetScannerService, ProbesAgainstLoopbackPeers)
{
    struct Case {
        const char* mode;
        int32_t type;
        bool valid;
        int jumpAfterMs;
        const char* logged;
    };
    const Case cases[] = {
        { "rfb", kNNetScannerServiceRFB, true, -1, nullptr },
        { "junk12", kNNetScannerServiceRFB, false, -1, nullptr },
        { "rfb5", kNNetScannerServiceRFB, false, 400, "timeout reading from 127.0.0.1:" },
        { "ssh", kNNetScannerServiceSSH, true, -1, nullptr },
        { "close", kNNetScannerServiceSSH, false, -1, "error -103 reading from" },
        { "hold", kNNetScannerServiceRDP, true, -1, nullptr },
        { "hold", kNNetScannerServiceARD, false, -1, "error -103 reading from" },
        { "amt", kNNetScannerServiceAMT, true, -1, "complete" },
        { "amtother", kNNetScannerServiceAMT, false, 400, "complete" },
        { "amt200", kNNetScannerServiceAMT, false, 400, "complete" },
        // An answer header over 8 KiB is refused before it completes.
        { "amtbig", kNNetScannerServiceAMT, false, -1, "answer header over 8192 bytes" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " as type " + std::to_string(c.type));
        PythonServer peer(c.mode);
        ASSERT_NE(peer.port(), 0);
        NLogCapture log;
        ScanFixture scan;
        NSmartPtr<NNetScannerServer> server = loopbackServer();
        NSmartPtr<NNetScannerService> probe = makeProbe(c.type, peer.port());
        server->addService(probe);
        scan.setServers({ server.get() });
        scan.scanner->start();
        ASSERT_TRUE(scan.waitFinished(c.jumpAfterMs));
        scan.scanner->stop();
        EXPECT_EQ(probe->valid(), c.valid ? 1 : 0);
        EXPECT_EQ(probe->state(), kNNetScannerServiceDone);
        EXPECT_EQ(probe->socket(), nullptr);
        EXPECT_EQ(scan.recorder->found.load(), c.valid ? 1 : 0);
        if (c.logged)
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        if (std::string(c.mode) == "rfb") {
            auto* rfb = NCast<NNetScannerServiceRFB>(probe.get());
            ASSERT_NE(rfb, nullptr);
            EXPECT_EQ(rfb->majorVersion(), 3u);
            EXPECT_EQ(rfb->minorVersion(), 8u);
        }
        if (std::string(c.mode) == "rfb5")
            EXPECT_EQ(probe->reply().size(), 5u);
        if (std::string(c.mode) == "junk12")
            EXPECT_EQ(probe->reply().size(), 12u);
        if (c.type == kNNetScannerServiceAMT) {
            NSmartPtr<NString> version;
            NCast<NNetScannerServiceAMT>(probe.get())->version(version);
            if (c.valid) {
                ASSERT_NE(version, nullptr);
                EXPECT_EQ(version->stdString(), "11.8.50");
            } else {
                EXPECT_EQ(version, nullptr);
            }
        }
    }
}

TEST(NNetScannerService, RealSSHServer)
{
    ScannerTestPeers::SecondSSHD sshd;
    if (sshd.port() == 0)
        ZU_REAL_SERVER_MISSING("no second sshd: " << sshd.reason());
    ScanFixture scan;
    NSmartPtr<NNetScannerServer> server = loopbackServer();
    NSmartPtr<NNetScannerService> probe = makeProbe(kNNetScannerServiceSSH, sshd.port());
    server->addService(probe);
    scan.setServers({ server.get() });
    scan.scanner->start();
    ASSERT_TRUE(scan.waitFinished(-1));
    EXPECT_EQ(probe->valid(), 1);
    ASSERT_EQ(probe->reply().size(), 4u);
    EXPECT_EQ(std::string(probe->reply().begin(), probe->reply().end()), "SSH-");
}

TEST(NNetScannerService, CreateAndDescribe)
{
    struct Case {
        int32_t type;
        const char* className;
        uint64_t expected;
    };
    const Case cases[] = {
        { kNNetScannerServiceRFB, "NNetScannerServiceRFB", 12 },
        { kNNetScannerServiceSSH, "NNetScannerServiceSSH", 4 },
        { kNNetScannerServiceRDP, "NNetScannerService", 0 },
        { kNNetScannerServiceARD, "NNetScannerServiceARD", 0 },
        { kNNetScannerServiceAMT, "NNetScannerServiceAMT", 0 },
        { 9, "NNetScannerService", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        NSmartPtr<NNetScannerService> probe;
        NNetScannerService::create(c.type, 22, 0, 3, 8, probe);
        ASSERT_NE(probe, nullptr);
        EXPECT_STREQ(probe->className(), c.className);
        EXPECT_EQ(probe->type(), c.type);
        EXPECT_EQ(probe->expectedReplyLength(), c.expected);
        EXPECT_EQ(probe->state(), kNNetScannerServiceIdle);
    }
    NSmartPtr<NNetScannerService> rfb;
    NNetScannerService::create(kNNetScannerServiceRFB, 5900, 0, 3, 8, rfb);
    NSmartPtr<NString> text;
    rfb->description(text);
    EXPECT_EQ(text->stdString(), "[NNetScannerServiceRFB 3.8  valid 0]");
    NSmartPtr<NNetScannerService> rdp;
    NNetScannerService::create(kNNetScannerServiceRDP, 3389, 0, 0, 0, rdp);
    rdp->description(text);
    EXPECT_EQ(text->stdString(), "[NNetScannerService  proto 2 valid 0]");
}

// Twelve services on one host: ten connects at once, two wait idle; every
// valid service is reported once, always with the same server.
TEST(NNetScannerPort, TwelveServicesShareTenConnectSlots)
{
    PythonServer peer("hold");
    ASSERT_NE(peer.port(), 0);
    ScanFixture scan;
    NSmartPtr<NNetScannerServer> server = loopbackServer();
    for (int i = 0; i < 12; ++i)
        server->addService(makeProbe(kNNetScannerServiceRDP, peer.port()));
    scan.setServers({ server.get() });
    scan.scanner->start();
    ASSERT_TRUE(scan.waitFinished(-1));
    EXPECT_EQ(scan.recorder->found.load(), 12);
    EXPECT_EQ(scan.recorder->idleAtFirstReport.load(), 2);
    EXPECT_EQ(scan.recorder->lastServer.load(), server.get());
    EXPECT_EQ(scan.recorder->finished.load(), 1);
}

TEST(NNetScannerPort, EmptyListAndClosedPortFinishWithoutReports)
{
    {
        ScanFixture scan;
        scan.setServers({});
        scan.scanner->start();
        ASSERT_TRUE(scan.waitFinished(-1));
        EXPECT_EQ(scan.recorder->finished.load(), 1);
    }
    ScanFixture scan;
    NSmartPtr<NNetScannerServer> server = loopbackServer();
    NSmartPtr<NNetScannerService> probe = makeProbe(kNNetScannerServiceRDP, ScannerTestPeers::closedPort());
    server->addService(probe);
    scan.setServers({ server.get() });
    scan.scanner->start();
    ASSERT_TRUE(scan.waitFinished(-1));
    EXPECT_EQ(scan.recorder->found.load(), 0);
    EXPECT_EQ(probe->valid(), 0);
    EXPECT_EQ(probe->state(), kNNetScannerServiceDone);
}

// A host name is resolved; one that never resolves ends the scan at the
// time-out instead of holding it open.
TEST(NNetScannerPort, HostNames)
{
    PythonServer peer("hold");
    ASSERT_NE(peer.port(), 0);
    {
        ScanFixture scan;
        auto server = NMakeObject<NNetScannerServer>(NSTR("localhost"));
        NSmartPtr<NString> name;
        server->name(name);
        ASSERT_NE(name, nullptr);
        NSmartPtr<NSocketAddress> first;
        server->firstAddress(first);
        EXPECT_EQ(first, nullptr);
        // Loopback IPv4 only: "localhost" may resolve to ::1 first.
        server->addService(makeProbe(kNNetScannerServiceRDP, peer.port()));
        scan.setServers({ server.get() });
        scan.scanner->start();
        ASSERT_TRUE(scan.waitFinished(3000));
        server->firstAddress(first);
        EXPECT_NE(first, nullptr);
    }
    ScanFixture scan;
    auto server = NMakeObject<NNetScannerServer>(NSTR("no-such-host.invalid"));
    NSmartPtr<NNetScannerService> probe = makeProbe(kNNetScannerServiceRDP, peer.port());
    server->addService(probe);
    scan.setServers({ server.get() });
    scan.scanner->start();
    ASSERT_TRUE(scan.waitFinished(200));
    EXPECT_EQ(scan.recorder->found.load(), 0);
    EXPECT_EQ(probe->valid(), 0);
}

// stop() in the middle: no finished call, the connection is let go, and a
// later start() runs a new scan; start() while a thread exists does nothing.
TEST(NNetScannerPort, StopMidScanThenStartAgain)
{
    PythonServer peer("rfb5");
    ASSERT_NE(peer.port(), 0);
    ScanFixture scan;
    NSmartPtr<NNetScannerServer> server = loopbackServer();
    NSmartPtr<NNetScannerService> probe = makeProbe(kNNetScannerServiceRFB, peer.port());
    server->addService(probe);
    scan.setServers({ server.get() });
    scan.scanner->start();
    EXPECT_TRUE(scan.scanner->hasThreadForTesting());
    usleep(150000);
    scan.scanner->stop();
    EXPECT_FALSE(scan.scanner->hasThreadForTesting());
    EXPECT_EQ(scan.recorder->finished.load(), 0);
    EXPECT_EQ(probe->socket(), nullptr);
    EXPECT_EQ(probe->state(), kNNetScannerServiceIdle);

    scan.scanner->start();
    ASSERT_TRUE(scan.waitFinished(300));
    EXPECT_EQ(scan.recorder->finished.load(), 1);
    EXPECT_EQ(probe->state(), kNNetScannerServiceDone);
    // The finished thread stays until stop(): a second start does nothing.
    scan.scanner->start();
    usleep(50000);
    EXPECT_EQ(scan.recorder->finished.load(), 1);
}

TEST(NNetScannerServer, ConstructorsAndMerge)
{
    struct Case {
        const char* host;
        bool numeric;
        const char* display;
    };
    // The display name of an address is the address layer's text form.
    const Case cases[] = { { "127.0.0.1", true, "127.0.0.1" }, { "::1", true, "::0001" },
        { "example.invalid", false, "example.invalid" }, { "", false, "" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        NSmartPtr<NString> host;
        NString::withCString(c.host, host);
        auto server = NMakeObject<NNetScannerServer>(host.get());
        NSmartPtr<NSocketAddress> first;
        server->firstAddress(first);
        NSmartPtr<NString> name;
        server->name(name);
        EXPECT_EQ(first != nullptr, c.numeric);
        EXPECT_EQ(name != nullptr, !c.numeric);
        NSmartPtr<NString> display;
        server->displayName(display);
        ASSERT_NE(display, nullptr);
        EXPECT_EQ(display->stdString(), c.display);
        EXPECT_EQ(server->services()->count(), 0u);
    }

    auto server = loopbackServer();
    NSmartPtr<NNetScannerService> unversioned, versioned, other, replacement;
    NNetScannerService::create(kNNetScannerServiceRFB, 5900, 0, 0, 0, unversioned);
    NNetScannerService::create(kNNetScannerServiceRFB, 5900, 1, 3, 8, versioned);
    NNetScannerService::create(kNNetScannerServiceRFB, 5900, 0, 3, 3, other);
    NNetScannerService::create(kNNetScannerServiceRFB, 5900, 0, 3, 7, replacement);
    EXPECT_TRUE(server->mergeService(unversioned, false));
    // An RFB probe without a version gives way; one with a version stays
    // unless replace is asked.
    EXPECT_TRUE(server->mergeService(versioned, false));
    EXPECT_FALSE(server->mergeService(other, false));
    EXPECT_TRUE(server->mergeService(replacement, true));
    ASSERT_EQ(server->services()->count(), 1u);
    EXPECT_EQ(server->services()->objectAtIndexNoRetain(0), replacement.get());
    NSmartPtr<NNetScannerService> found;
    server->serviceOfTypeAndPort(kNNetScannerServiceRFB, 5900, found);
    EXPECT_EQ(found, replacement);
    server->serviceOfTypeAndPort(kNNetScannerServiceRFB, 5901, found);
    EXPECT_EQ(found, nullptr);
    server->removeServiceOfType(kNNetScannerServiceRFB);
    EXPECT_EQ(server->services()->count(), 0u);
    EXPECT_TRUE(server->waitForAddress());
    server->setWaitForAddress(false);
    server->markScanReady();
    server->reset();
    EXPECT_TRUE(server->waitForAddress());
    EXPECT_FALSE(server->scanReady());
}
