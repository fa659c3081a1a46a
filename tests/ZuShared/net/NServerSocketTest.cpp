#include "ZuShared/net/NServerSocket.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

using nettest::Clock;
using nettest::secondsSince;

// Records every accept a listener reports; re-arms when told to.
class AcceptRecorder : public NObject {
    N_CLASS(AcceptRecorder, NObject)
public:
    struct Report {
        NServerSocket* server;
        int32_t code;
        NSmartPtr<NSocket> socket;
    };

    void accepted(NSmartPtr<NServerSocket> server, NResult result, NSmartPtr<NSocket> socket)
    {
        m_reports.push_back(Report { server.get(), result.m_code, socket });
        m_threads.push_back(std::this_thread::get_id());
        if (m_rearm && m_loop)
            (void)server->asyncAccept(m_loop, callback(), "again");
    }
    NSmartPtr<NServerSocketAcceptCallback> callback()
    {
        return NServerSocketAcceptCallback::create(this, &AcceptRecorder::accepted);
    }

    std::vector<Report> m_reports;
    std::vector<std::thread::id> m_threads;
    bool m_rearm = false;
    NRunLoop* m_loop = nullptr;
};

NSmartPtr<NSocket> connectTo(NSocketEndpoint* endpoint)
{
    NSmartPtr<NSocket> client;
    NSocket::createTCP(endpoint->addressNoRetain()->type(), client);
    NResult result = client->connectWithTimeout(endpoint, 5.0);
    return result.m_code == 0 ? client : nullptr;
}

class ServerSocketLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NIOLoop::create(m_loop);
        ASSERT_TRUE(m_loop);
        m_recorder = NMakeObject<AcceptRecorder>();
        m_recorder->m_loop = m_loop.get();
    }
    void TearDown() override
    {
        for (const NSmartPtr<NServerSocket>& socket : m_listening)
            socket->close();
    }
    nettest::Listener listen(int32_t type = kNSocketAddressTypeIPv4)
    {
        nettest::Listener listener = nettest::listenOnLoopback(type);
        if (listener.socket)
            m_listening.push_back(listener.socket);
        return listener;
    }
    bool pumpUntilReports(size_t count)
    {
        return nettest::pumpUntil(m_loop, [&] { return m_recorder->m_reports.size() >= count; });
    }

    NSmartPtr<NIOLoop> m_loop;
    NSmartPtr<AcceptRecorder> m_recorder;
    std::vector<NSmartPtr<NServerSocket>> m_listening;
};

TEST(NServerSocket, AcceptWithTimeoutWaitsForAConnection)
{
    nettest::Listener listener = nettest::listenOnLoopback();
    ASSERT_TRUE(listener.socket);
    NSmartPtr<NSocket> accepted;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(listener.socket->acceptWithTimeout(0.3, accepted).m_code, kNResultTimeout);
    EXPECT_GE(secondsSince(start), 0.29);
    EXPECT_FALSE(accepted);
    // Nothing pending is "nothing now", not a failure of the listener.
    EXPECT_EQ(listener.socket->accept(accepted).m_code, kNResultSocketEmpty);

    NSmartPtr<NSocket> client = connectTo(listener.endpoint);
    ASSERT_TRUE(client);
    ASSERT_EQ(listener.socket->acceptWithTimeout(2, accepted).m_code, 0);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(NCast<NSocketPosix>(accepted.get()));
    uint64_t sent = 0;
    ASSERT_EQ(client->send("hi", 2, &sent, nullptr).m_code, 0);
    EXPECT_EQ(nettest::receiveAll(accepted, 2), "hi");
    listener.socket->close();
    EXPECT_EQ(listener.socket->accept(accepted).m_code, kNResultNotReady);
}

TEST(NServerSocket, CloseEndsAWaitingAccept)
{
    nettest::Listener listener = nettest::listenOnLoopback();
    ASSERT_TRUE(listener.socket);
    std::atomic<int32_t> answer { 1 };
    std::atomic<bool> waiting { false };
    std::thread waiter([&] {
        NSmartPtr<NSocket> accepted;
        waiting = true;
        answer = listener.socket->acceptWithTimeout(60, accepted).m_code;
    });
    while (!waiting)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Clock::time_point start = Clock::now();
    listener.socket->close();
    waiter.join();
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(answer.load(), kNResultCancelled);
}

TEST(NServerSocket, AcceptedIPv6PeerIsTheWholeAddress)
{
    nettest::Listener listener = nettest::listenOnLoopback(kNSocketAddressTypeIPv6);
    ASSERT_TRUE(listener.socket);
    NSmartPtr<NSocket> client = connectTo(listener.endpoint);
    ASSERT_TRUE(client);
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener.socket->acceptWithTimeout(2, accepted).m_code, 0);
    NSmartPtr<NSocketEndpoint> peer;
    NSmartPtr<NSocketEndpoint> clientName;
    accepted->remoteEndpoint(peer);
    client->localEndpoint(clientName);
    ASSERT_TRUE(peer);
    EXPECT_EQ(nettest::describe(peer), "::0001:" + std::to_string(clientName->port()));
}

TEST(NServerSocket, ListensOnUnixPaths)
{
    std::string directory = testpath::temporaryPattern("zu-net");
    ASSERT_TRUE(mkdtemp(directory.data()));
    std::string path = std::string(directory) + "/listener.sock";
    NSmartPtr<NString> pathText;
    NString::withCString(path.c_str(), pathText);
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createUnix(pathText, endpoint);
    nettest::Listener listener = nettest::listenOn(endpoint);
    ASSERT_TRUE(listener.socket);
    EXPECT_EQ(nettest::describe(listener.endpoint), path);

    NSmartPtr<NSocket> client;
    NSocket::createUnix(client);
    ASSERT_EQ(client->connectWithTimeout(endpoint, 2).m_code, 0);
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener.socket->acceptWithTimeout(2, accepted).m_code, 0);
    uint64_t sent = 0;
    ASSERT_EQ(accepted->send("unix", 4, &sent, nullptr).m_code, 0);
    EXPECT_EQ(nettest::receiveAll(client, 4), "unix");

    // The same path again: the address is taken.
    NSmartPtr<NServerSocket> second;
    NServerSocket::createBound(endpoint, true, second);
    EXPECT_FALSE(second);
    listener.socket->close();
    client->close();
    accepted->close();
    unlink(path.c_str());
    rmdir(directory.c_str());
}

TEST_F(ServerSocketLoopTest, AsyncAcceptIsOneShot)
{
    nettest::Listener listener = listen();
    ASSERT_TRUE(listener.socket);
    EXPECT_EQ(listener.socket->asyncAccept(m_loop, m_recorder->callback(), nullptr).m_code, 0);
    // Armed already: the first callback stays.
    NSmartPtr<AcceptRecorder> other = NMakeObject<AcceptRecorder>();
    EXPECT_EQ(listener.socket->asyncAccept(m_loop, other->callback(), nullptr).m_code, 0);
    EXPECT_EQ(m_loop->sourceCount(), 1);

    NSmartPtr<NSocket> first = connectTo(listener.endpoint);
    NSmartPtr<NSocket> second = connectTo(listener.endpoint);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(pumpUntilReports(1));
    (void)m_loop->run(0.1);
    ASSERT_EQ(m_recorder->m_reports.size(), 1u); // used up: the second waits
    EXPECT_TRUE(other->m_reports.empty());
    EXPECT_EQ(m_recorder->m_reports[0].code, 0);
    EXPECT_EQ(m_recorder->m_reports[0].server, listener.socket.get());
    ASSERT_TRUE(m_recorder->m_reports[0].socket);
    EXPECT_EQ(m_recorder->m_threads[0], std::this_thread::get_id());
    EXPECT_EQ(m_loop->sourceCount(), 0);

    // Re-armed, it takes the one that waited.
    EXPECT_EQ(listener.socket->asyncAccept(m_loop, m_recorder->callback(), nullptr).m_code, 0);
    ASSERT_TRUE(pumpUntilReports(2));
    EXPECT_EQ(m_recorder->m_reports[1].code, 0);
    EXPECT_TRUE(m_recorder->m_reports[1].socket);
}

TEST_F(ServerSocketLoopTest, ReArmingFromTheCallbackServesEveryConnection)
{
    nettest::Listener listener = listen(kNSocketAddressTypeIPv6);
    ASSERT_TRUE(listener.socket);
    m_recorder->m_rearm = true;
    ASSERT_EQ(listener.socket->asyncAccept(m_loop, m_recorder->callback(), nullptr).m_code, 0);
    std::vector<NSmartPtr<NSocket>> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(connectTo(listener.endpoint));
    ASSERT_TRUE(pumpUntilReports(5));
    for (const AcceptRecorder::Report& report : m_recorder->m_reports) {
        EXPECT_EQ(report.code, 0);
        EXPECT_TRUE(report.socket);
    }
    listener.socket->cancelAsyncAccept();
    EXPECT_EQ(m_loop->sourceCount(), 0);
}

TEST_F(ServerSocketLoopTest, AReadinessWithNothingToAcceptKeepsTheListenerArmed)
{
    // Two listeners on one listening descriptor, both armed: one connection
    // wakes both, one takes it, the other finds nothing. That one must stay
    // armed and quiet, and take the next connection.
    nettest::Listener listener = listen();
    ASSERT_TRUE(listener.socket);
    NSmartPtr<NSocketPosix> twin = NMakeObject<NSocketPosix>(dup(listener.socket->nativeHandle()), 6);
    m_listening.push_back(twin.get());
    ASSERT_EQ(listener.socket->asyncAccept(m_loop, m_recorder->callback(), nullptr).m_code, 0);
    ASSERT_EQ(twin->asyncAccept(m_loop, m_recorder->callback(), nullptr).m_code, 0);
    NSmartPtr<NSocket> first = connectTo(listener.endpoint);
    ASSERT_TRUE(first);
    ASSERT_TRUE(pumpUntilReports(1));
    (void)m_loop->run(0.1);
    ASSERT_EQ(m_recorder->m_reports.size(), 1u);
    EXPECT_EQ(m_recorder->m_reports[0].code, 0);
    EXPECT_EQ(m_loop->sourceCount(), 1); // the other one still listens

    NSmartPtr<NSocket> second = connectTo(listener.endpoint);
    ASSERT_TRUE(pumpUntilReports(2));
    EXPECT_EQ(m_recorder->m_reports[1].code, 0);
    EXPECT_TRUE(m_recorder->m_reports[1].socket);
    EXPECT_NE(m_recorder->m_reports[0].server, m_recorder->m_reports[1].server);
}

TEST_F(ServerSocketLoopTest, CancelAndCloseDisarmWithoutACall)
{
    nettest::Listener listener = listen();
    ASSERT_TRUE(listener.socket);
    listener.socket->cancelAsyncAccept(); // never armed: nothing happens
    ASSERT_EQ(listener.socket->asyncAccept(m_loop, m_recorder->callback(), nullptr).m_code, 0);
    listener.socket->cancelAsyncAccept();
    EXPECT_EQ(m_loop->sourceCount(), 0);
    NSmartPtr<NSocket> client = connectTo(listener.endpoint);
    (void)m_loop->run(0.1);
    EXPECT_TRUE(m_recorder->m_reports.empty());

    // Closing a listener gives its registration back, so the loop lets go.
    int32_t held = listener.socket->retainCount();
    ASSERT_EQ(listener.socket->asyncAccept(m_loop, m_recorder->callback(), nullptr).m_code, 0);
    EXPECT_EQ(listener.socket->retainCount(), held + 1);
    listener.socket->close();
    EXPECT_EQ(m_loop->sourceCount(), 0);
    EXPECT_EQ(listener.socket->retainCount(), held);
    (void)m_loop->run(0.05);
    EXPECT_TRUE(m_recorder->m_reports.empty());
    EXPECT_LT(listener.socket->asyncAccept(m_loop, m_recorder->callback(), nullptr).m_code, 0);
}

} // namespace
