#include "ZuShared/net/NSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NProcessUsage.h"

namespace {

using nettest::Clock;
using nettest::secondsSince;

int socketOption(NSocket* socket, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(socket->nativeHandle(), level, name, &value, &length) < 0)
        return -1;
    return value;
}

TEST(NSocket, CreatesWhatEachTypeAndKindAllow)
{
    struct Case {
        int32_t type;
        int32_t kind;
        bool made;
        int socketType;
        bool reuseAddress;
    };
    const Case cases[] = {
        { kNSocketAddressTypeIPv4, kNSocketKindTCP, true, SOCK_STREAM, true },
        { kNSocketAddressTypeIPv4, kNSocketKindUDP, true, SOCK_DGRAM, false },
        { kNSocketAddressTypeIPv6, kNSocketKindTCP, true, SOCK_STREAM, true },
        { kNSocketAddressTypeIPv6, kNSocketKindUDP, true, SOCK_DGRAM, false },
        { kNSocketAddressTypeIPv6, kNSocketKindICMP, false, 0, false },
        { kNSocketAddressTypeUnix, kNSocketKindUDP, true, SOCK_STREAM, true }, // a path ignores the kind
        { kNSocketAddressTypeNone, kNSocketKindTCP, false, 0, false },
        { 7, kNSocketKindTCP, false, 0, false },
        { kNSocketAddressTypeIPv4, 9, false, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.kind));
        NSmartPtr<NSocket> socket;
        NSocket::create(c.type, c.kind, socket);
        ASSERT_EQ(bool(socket), c.made);
        if (!socket)
            continue;
        ASSERT_GE(socket->nativeHandle(), 0);
        EXPECT_EQ(socketOption(socket, SOL_SOCKET, SO_TYPE), c.socketType);
        EXPECT_EQ(socketOption(socket, SOL_SOCKET, SO_REUSEADDR) != 0, c.reuseAddress);
        EXPECT_TRUE(fcntl(socket->nativeHandle(), F_GETFL) & O_NONBLOCK);
        EXPECT_STREQ(socket->className(), "NSocketPosix");
        EXPECT_TRUE(NCast<NSocketPosix>(socket.get()));
        EXPECT_TRUE(NCast<MRunLoopSourceNative>(socket.get()));
        EXPECT_EQ(NCast<MRunLoopSource>(socket.get()), socket->runLoopSource());
        socket->close();
    }
    NSmartPtr<NSocket> udp;
    NSocket::createUDP(kNSocketAddressTypeIPv4, true, udp);
    EXPECT_EQ(socketOption(udp, SOL_SOCKET, SO_REUSEADDR), 0);
}

TEST(NSocket, StreamsBytesBothWaysAndCounts)
{
    for (int32_t type : { kNSocketAddressTypeIPv4, kNSocketAddressTypeIPv6 }) {
        SCOPED_TRACE(type);
        nettest::Pair pair = nettest::connectedPair(type);
        ASSERT_TRUE(pair.client && pair.server);
        uint64_t sent = 0;
        ASSERT_EQ(pair.client->send("hello", 5, &sent, nullptr).m_code, 0);
        EXPECT_EQ(sent, 5u);
        EXPECT_EQ(nettest::receiveAll(pair.server, 5), "hello");
        ASSERT_EQ(pair.server->write("back", 4, &sent, nullptr).m_code, 0);
        EXPECT_EQ(nettest::receiveAll(pair.client, 4), "back");
        EXPECT_EQ(pair.client->bytesWritten(), 5u);
        EXPECT_EQ(pair.client->bytesRead(), 4u);
        EXPECT_EQ(pair.server->bytesRead(), 5u);

        // The accepted socket knows its peer: the client's own address.
        NSmartPtr<NSocketEndpoint> peer;
        NSmartPtr<NSocketEndpoint> clientName;
        pair.server->remoteEndpoint(peer);
        pair.client->localEndpoint(clientName);
        ASSERT_TRUE(peer && clientName);
        EXPECT_TRUE(peer->isEqual(clientName)) << nettest::describe(peer) << " " << nettest::describe(clientName);
        EXPECT_EQ(peer->addressNoRetain()->type(), type);

        std::string description = nettest::describe(pair.client);
        EXPECT_EQ(description.rfind("<NSocketPosix[tr 4 tw 5][peer ", 0), 0u) << description;
        EXPECT_NE(description.find("[name " + nettest::describe(clientName) + "]"), std::string::npos) << description;
        EXPECT_NE(description.find("[wp "), std::string::npos) << description;
    }
}

TEST(NSocket, ReadingFromAClosedPeerIsTheEnd)
{
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client && pair.server);
    char buffer[16];
    uint64_t received = 99;
    EXPECT_EQ(pair.server->receive(buffer, sizeof buffer, &received, nullptr).m_code, kNResultSocketEmpty);
    EXPECT_EQ(received, 0u);
    pair.client->close();
    EXPECT_EQ(pair.server->pollReadWithTimeout(5).m_code, 0);
    received = 99;
    EXPECT_EQ(pair.server->receive(buffer, sizeof buffer, &received, nullptr).m_code, kNResultEOF);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(pair.server->bytesRead(), 0u);
    // The closed end answers as closed.
    EXPECT_EQ(pair.client->receive(buffer, sizeof buffer, &received, nullptr).m_code, kNResultNotReady);
    EXPECT_EQ(pair.client->send("x", 1, &received, nullptr).m_code, kNResultNotReady);
    EXPECT_EQ(pair.client->pollReadWithTimeout(1).m_code, kNResultNotReady);
    EXPECT_EQ(pair.client->nativeHandle(), -1);
}

TEST(NSocket, WritingToAGonePeerFailsWithoutASignal)
{
    // Without MSG_NOSIGNAL the second send would kill the test program.
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client && pair.server);
    pair.server->close();
    std::vector<char> chunk(65536, 'z');
    NResult result { kNResultOK };
    Clock::time_point start = Clock::now();
    while (result.m_code >= 0 || result.m_code == kNResultSocketInProgress) {
        ASSERT_LT(secondsSince(start), 5.0);
        uint64_t sent = 0;
        result = pair.client->send(chunk.data(), chunk.size(), &sent, nullptr);
        if (result.m_code == kNResultSocketInProgress)
            (void)pair.client->pollWriteWithTimeout(0.05);
    }
    EXPECT_TRUE(result.m_code == kNResultSocketBrokenPipe || result.m_code == kNResultSocketResetByPeer) << result.m_code;
}

TEST(NSocket, WaitsEndWithTheirTimeOut)
{
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client && pair.server);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(pair.server->pollReadWithTimeout(0.3).m_code, kNResultSocketEmpty);
    double waited = secondsSince(start);
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 2.0);
    bool readable = true;
    bool writable = false;
    EXPECT_EQ(pair.server->poll(&readable, &writable, 1).m_code, 0);
    EXPECT_FALSE(readable);
    EXPECT_TRUE(writable);

    // Fill the client's way out: then a write wait times out.
    EXPECT_EQ(pair.client->setSendBufferSize(4096).m_code, 0);
    EXPECT_EQ(pair.server->setReceiveBufferSize(4096).m_code, 0);
    std::vector<char> chunk(65536, 'f');
    for (;;) {
        uint64_t sent = 0;
        NResult result = pair.client->send(chunk.data(), chunk.size(), &sent, nullptr);
        if (result.m_code == kNResultSocketInProgress)
            break;
        ASSERT_EQ(result.m_code, 0);
    }
    EXPECT_EQ(pair.client->pollWriteWithTimeout(0.2).m_code, kNResultSocketInProgress);
    EXPECT_GT(pair.client->bytesUnsent(), 0);
    EXPECT_GT(pair.server->bytesAvailable(), 0);
    EXPECT_EQ(pair.server->poll(&readable, &writable, 1).m_code, 0);
    EXPECT_TRUE(readable);
}

TEST(NSocket, CloseFromAnotherThreadEndsAWaitAtOnce)
{
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client && pair.server);
    std::atomic<int32_t> answer { 1 };
    std::atomic<bool> waiting { false };
    std::thread waiter([&] {
        waiting = true;
        answer = pair.server->pollReadWithTimeout(60).m_code;
    });
    while (!waiting)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let it reach poll()
    Clock::time_point start = Clock::now();
    pair.server->close();
    waiter.join();
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(answer.load(), kNResultCancelled);
    EXPECT_EQ(pair.server->pollWriteWithTimeout(1).m_code, kNResultNotReady);
}

// A socket closed on one thread while another sends or receives on it: the
// system gives the number to the next file at once (here a socket pair
// made right after the close), and a call that had read the number before
// the close must not reach that file. Repeated, so that the calls meet the
// close at every point of their way.
TEST(NSocket, CloseWhileAnotherThreadUsesItNeverReachesTheNumbersNextOwner)
{
    enum class Use { Send, Receive };
    for (Use use : { Use::Send, Use::Receive }) {
        SCOPED_TRACE(use == Use::Send ? "send" : "receive");
        NSmartPtr<NSocket> peer;
        NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4), false, peer);
        ASSERT_TRUE(peer);
        NSmartPtr<NSocketEndpoint> peerEndpoint;
        peer->localEndpoint(peerEndpoint);
        for (int round = 0; round < 200; ++round) {
            NSmartPtr<NSocket> socket;
            NSocket::createUDP(kNSocketAddressTypeIPv4, false, socket);
            ASSERT_TRUE(socket);
            ASSERT_EQ(socket->connect(peerEndpoint).m_code, 0);
            std::atomic<uint64_t> calls { 0 };
            std::atomic<bool> stop { false };
            std::thread user([&] {
                char buffer[16];
                uint64_t count = 0;
                while (!stop) {
                    if (use == Use::Send)
                        (void)socket->send("stray", 5, &count, nullptr);
                    else
                        (void)socket->receive(buffer, sizeof buffer, &count, nullptr);
                    ++calls;
                }
            });
            while (calls < 2)
                std::this_thread::yield();
            socket->close();
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
            // Each end carries one datagram of its own to the other.
            ASSERT_EQ(::send(pair[0], "zero", 4, MSG_NOSIGNAL), 4);
            ASSERT_EQ(::send(pair[1], "one", 3, MSG_NOSIGNAL), 3);
            uint64_t closedAt = calls;
            while (calls < closedAt + 20)
                std::this_thread::yield();
            stop = true;
            user.join();
            char buffer[16];
            EXPECT_EQ(::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT), 4) << "round " << round;
            EXPECT_EQ(::recv(pair[0], buffer, sizeof buffer, MSG_DONTWAIT), 3) << "round " << round;
            EXPECT_EQ(::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT), -1) << "a stray datagram, round " << round;
            EXPECT_EQ(::recv(pair[0], buffer, sizeof buffer, MSG_DONTWAIT), -1) << "a stray datagram, round " << round;
            ::close(pair[0]);
            ::close(pair[1]);
            if (HasFailure())
                return;
        }
    }
}

// A closed socket that something still holds (a stream, a request that
// waits) keeps no descriptor: the socket's and those of the pipe that woke
// its waits go with the close, even while a wait is under way, not with the
// object. A wait after the close finds it closed.
TEST(NSocket, CloseGivesBackEveryDescriptorAtOnce)
{
    for (bool waiting : { false, true }) {
        SCOPED_TRACE(waiting ? "closed during a wait" : "closed after a wait");
        nettest::Pair pair = nettest::connectedPair();
        ASSERT_TRUE(pair.client && pair.server);
        int64_t before = NProcessUsage::now().descriptors;
        // A wait makes the wake pipe: two descriptors more.
        EXPECT_EQ(pair.server->pollReadWithTimeout(0.01).m_code, kNResultSocketEmpty);
        EXPECT_EQ(NProcessUsage::now().descriptors, before + 2);
        std::thread waiter;
        std::atomic<int32_t> answer { 1 };
        if (waiting) {
            waiter = std::thread([&] { answer = pair.server->pollReadWithTimeout(60).m_code; });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pair.server->close();
        if (waiting) {
            waiter.join();
            EXPECT_EQ(answer.load(), kNResultCancelled);
        }
        EXPECT_EQ(NProcessUsage::now().descriptors, before - 1) << "the socket and its pipe are gone";
        EXPECT_EQ(pair.server->pollReadWithTimeout(0.01).m_code, kNResultNotReady);
        EXPECT_EQ(NProcessUsage::now().descriptors, before - 1) << "no pipe made again";
    }
}

TEST(NSocket, NoCloseLeavesTheDescriptorToItsOwner)
{
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client && pair.server);
    int descriptor = pair.client->nativeHandle();
    EXPECT_EQ(pair.client->setNoClose().m_code, 0);
    pair.client->close(); // never waited: no wake pipe, still closes
    EXPECT_EQ(pair.client->nativeHandle(), -1);
    EXPECT_GE(fcntl(descriptor, F_GETFD), 0);
    // The other owner goes on using the descriptor.
    EXPECT_EQ(::send(descriptor, "still", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(nettest::receiveAll(pair.server, 5), "still");
    ::close(descriptor);
}

TEST(NSocket, ConnectToAFullListenerTimesOut)
{
    // A backlog of 0 takes one connection; the kernel drops the next
    // handshake, so the second connect can only time out.
    nettest::Listener listener = nettest::listenOnLoopback(kNSocketAddressTypeIPv4, 0);
    ASSERT_TRUE(listener.socket);
    std::vector<NSmartPtr<NSocket>> queued;
    NResult result { kNResultOK };
    Clock::time_point start;
    for (int attempt = 0; attempt < 4 && result.m_code == 0; ++attempt) {
        NSmartPtr<NSocket> client;
        NSocket::createTCP(kNSocketAddressTypeIPv4, client);
        start = Clock::now();
        result = client->connectWithTimeout(listener.endpoint, 0.3);
        queued.push_back(client);
    }
    EXPECT_EQ(result.m_code, kNResultTimeout);
    double waited = secondsSince(start);
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 2.0);
}

TEST(NSocket, ConnectToAClosedPortIsRefused)
{
    nettest::Listener listener = nettest::listenOnLoopback();
    ASSERT_TRUE(listener.socket);
    NSmartPtr<NSocketEndpoint> endpoint = listener.endpoint;
    listener.socket->close();
    NSmartPtr<NSocket> client;
    NSocket::createTCP(kNSocketAddressTypeIPv4, client);
    EXPECT_EQ(client->connectWithTimeout(endpoint, 2).m_code, kNResultSocketConnectionRefused);
}

// Records what an asynchronous connect reports, and on which thread.
class ConnectRecorder : public NObject {
    N_CLASS(ConnectRecorder, NObject)
public:
    void connected(NSmartPtr<NSocket> socket, NResult result)
    {
        m_socket = socket;
        m_codes.push_back(result.m_code);
        m_thread = std::this_thread::get_id();
    }
    NSmartPtr<NSocket> m_socket;
    std::vector<int32_t> m_codes;
    std::thread::id m_thread;
};

TEST(NSocket, ConnectsOnARunLoop)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    ASSERT_TRUE(loop);
    nettest::Listener listener = nettest::listenOnLoopback(kNSocketAddressTypeIPv6);
    ASSERT_TRUE(listener.socket);
    NSmartPtr<NSocket> client;
    NSocket::createTCP(kNSocketAddressTypeIPv6, client);
    NSmartPtr<ConnectRecorder> recorder = NMakeObject<ConnectRecorder>();
    NResult started = client->asyncConnect(loop, listener.endpoint,
        NSocketConnectCallback::create(recorder.get(), &ConnectRecorder::connected), nullptr);
    if (started.m_code == 0) {
        GTEST_SKIP() << "connected before it could be watched";
    }
    ASSERT_EQ(started.m_code, kNResultSocketInProgress);
    EXPECT_EQ(loop->sourceCount(), 1);
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    EXPECT_EQ(recorder->m_codes, std::vector<int32_t> { 0 });
    EXPECT_EQ(recorder->m_socket.get(), client.get());
    EXPECT_EQ(recorder->m_thread, std::this_thread::get_id());
    EXPECT_EQ(loop->sourceCount(), 0); // used up
    NSmartPtr<NSocketEndpoint> remote;
    client->remoteEndpoint(remote);
    EXPECT_TRUE(remote->isEqual(listener.endpoint));
    uint64_t sent = 0;
    EXPECT_EQ(client->send("x", 1, &sent, nullptr).m_code, 0);
}

TEST(NSocket, AsyncConnectToAClosedPortReportsTheEventNotTheError)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    nettest::Listener listener = nettest::listenOnLoopback();
    ASSERT_TRUE(listener.socket);
    NSmartPtr<NSocketEndpoint> endpoint = listener.endpoint;
    listener.socket->close();
    NSmartPtr<NSocket> client;
    NSocket::createTCP(kNSocketAddressTypeIPv4, client);
    NSmartPtr<ConnectRecorder> recorder = NMakeObject<ConnectRecorder>();
    NResult started = client->asyncConnect(loop, endpoint,
        NSocketConnectCallback::create(recorder.get(), &ConnectRecorder::connected), "refused");
    if (started.m_code != kNResultSocketInProgress) {
        // Refused at once: answered directly, the callback never runs.
        EXPECT_EQ(started.m_code, kNResultSocketConnectionRefused);
        (void)loop->run(0.05);
        EXPECT_TRUE(recorder->m_codes.empty());
        return;
    }
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return !recorder->m_codes.empty(); }));
    ASSERT_EQ(recorder->m_codes.size(), 1u);
    EXPECT_TRUE(recorder->m_codes[0] == kNResultFail || recorder->m_codes[0] == kNResultEOF) << recorder->m_codes[0];
}

TEST(NSocket, CancelledOrClosedConnectsReportNothing)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    // A full listener keeps the connects pending.
    nettest::Listener listener = nettest::listenOnLoopback(kNSocketAddressTypeIPv4, 0);
    ASSERT_TRUE(listener.socket);
    NSmartPtr<NSocket> filler;
    NSocket::createTCP(kNSocketAddressTypeIPv4, filler);
    ASSERT_EQ(filler->connectWithTimeout(listener.endpoint, 2).m_code, 0);
    NSmartPtr<ConnectRecorder> recorder = NMakeObject<ConnectRecorder>();
    NSmartPtr<NSocket> cancelled;
    NSmartPtr<NSocket> closed;
    NSocket::createTCP(kNSocketAddressTypeIPv4, cancelled);
    NSocket::createTCP(kNSocketAddressTypeIPv4, closed);
    ASSERT_EQ(cancelled->asyncConnect(loop, listener.endpoint,
                  NSocketConnectCallback::create(recorder.get(), &ConnectRecorder::connected), nullptr)
                  .m_code,
        kNResultSocketInProgress);
    ASSERT_EQ(closed->asyncConnect(loop, listener.endpoint,
                  NSocketConnectCallback::create(recorder.get(), &ConnectRecorder::connected), nullptr)
                  .m_code,
        kNResultSocketInProgress);
    EXPECT_EQ(loop->sourceCount(), 2);
    cancelled->cancelAsyncConnect();
    closed->close();
    EXPECT_EQ(loop->sourceCount(), 0); // neither is kept by the loop
    (void)loop->run(0.05);
    EXPECT_TRUE(recorder->m_codes.empty());
    EXPECT_EQ(closed->retainCount(), 1);
}

TEST(NSocket, DatagramsCarryTheirSender)
{
    NSmartPtr<NSocket> receiver;
    NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4), false, receiver);
    ASSERT_TRUE(receiver);
    NSmartPtr<NSocketEndpoint> to;
    receiver->localEndpoint(to);
    ASSERT_TRUE(to);
    EXPECT_NE(to->port(), 0);
    NSmartPtr<NSocket> sender;
    NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4), false, sender);
    ASSERT_TRUE(sender);
    NSmartPtr<NSocketEndpoint> from;
    sender->localEndpoint(from);

    uint64_t count = 0;
    ASSERT_EQ(sender->send("one", 3, &count, to).m_code, 0);
    ASSERT_EQ(receiver->pollReadWithTimeout(2).m_code, 0);
    char buffer[64];
    NSmartPtr<NSocketEndpoint> peer;
    ASSERT_EQ(receiver->receive(buffer, sizeof buffer, &count, &peer).m_code, 0);
    EXPECT_EQ(std::string(buffer, count), "one");
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->isEqual(from));

    // A second datagram refills the same endpoint object.
    NSocketEndpoint* kept = peer.get();
    ASSERT_EQ(receiver->send("two", 3, &count, from).m_code, 0); // the other way as well
    ASSERT_EQ(sender->pollReadWithTimeout(2).m_code, 0);
    ASSERT_EQ(sender->receive(buffer, sizeof buffer, &count, nullptr).m_code, 0);
    ASSERT_EQ(sender->send("three", 5, &count, to).m_code, 0);
    ASSERT_EQ(receiver->pollReadWithTimeout(2).m_code, 0);
    ASSERT_EQ(receiver->receive(buffer, sizeof buffer, &count, &peer).m_code, 0);
    EXPECT_EQ(peer.get(), kept);
    EXPECT_TRUE(peer->isEqual(from));

    // A destination of no address is refused before anything is sent.
    NSmartPtr<NSocketEndpoint> nowhere;
    NSocketEndpoint::create(NMakeObject<NSocketAddressPosix>(), 80, nowhere);
    EXPECT_EQ(sender->send("x", 1, &count, nowhere).m_code, kNResultFail);
    EXPECT_EQ(sender->bytesWritten(), 8u);

    // Bound twice to one port: the second bind fails, no socket.
    NSmartPtr<NSocket> clash;
    NSocket::createUDPBound(to, false, clash);
    EXPECT_FALSE(clash);
}

// The system socket's batches, and the base class's loop over receive and
// send (reached through a wrapper that forwards those two only): the same
// datagrams, sizes, senders, empty datagram and answers either way.
class BatchForwardingSocket : public NSocket {
    N_CLASS(BatchForwardingSocket, NSocket)
public:
    explicit BatchForwardingSocket(NSocket* inner)
        : m_inner(inner)
    {
    }
    NResult bind(NSocketEndpoint* endpoint) override { return m_inner->bind(endpoint); }
    NResult connect(NSocketEndpoint* endpoint) override { return m_inner->connect(endpoint); }
    NResult receive(void* buffer, uint64_t size, uint64_t* received, NSmartPtr<NSocketEndpoint>* sender) override
    {
        return m_inner->receive(buffer, size, received, sender);
    }
    NResult send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination) override
    {
        return m_inner->send(bytes, length, sent, destination);
    }
    NResult pollConnect(double seconds) override { return m_inner->pollConnect(seconds); }
    NResult pollReadWithTimeout(double seconds) override { return m_inner->pollReadWithTimeout(seconds); }
    NResult pollWriteWithTimeout(double seconds) override { return m_inner->pollWriteWithTimeout(seconds); }
    NResult poll(bool* readable, bool* writable, double seconds) override { return m_inner->poll(readable, writable, seconds); }
    void localEndpoint(NSmartPtr<NSocketEndpoint>& out) override { m_inner->localEndpoint(out); }
    void remoteEndpoint(NSmartPtr<NSocketEndpoint>& out) override { m_inner->remoteEndpoint(out); }
    void close() override { m_inner->close(); }
    int nativeHandle() override { return -1; }

private:
    NSmartPtr<NSocket> m_inner;
};

TEST(NSocket, DatagramBatchesKeepOrderSizesAndSenders)
{
    for (bool forwarded : { false, true }) {
        SCOPED_TRACE(forwarded ? "base class" : "system socket");
        NSmartPtr<NSocket> receiverUDP;
        NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4), false, receiverUDP);
        NSmartPtr<NSocket> senderUDP;
        NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4), false, senderUDP);
        ASSERT_TRUE(receiverUDP && senderUDP);
        NSmartPtr<NSocket> receiver = forwarded ? NSmartPtr<NSocket>(NMakeObject<BatchForwardingSocket>(receiverUDP.get()).get()) : receiverUDP;
        NSmartPtr<NSocket> sender = forwarded ? NSmartPtr<NSocket>(NMakeObject<BatchForwardingSocket>(senderUDP.get()).get()) : senderUDP;
        NSmartPtr<NSocketEndpoint> to;
        receiverUDP->localEndpoint(to);
        NSmartPtr<NSocketEndpoint> from;
        senderUDP->localEndpoint(from);

        // Nothing there yet.
        uint8_t room[4][64];
        NSocketDatagram slots[4];
        for (int i = 0; i < 4; ++i) {
            slots[i].bytes = room[i];
            slots[i].length = sizeof room[i];
        }
        uint64_t filled = 9;
        EXPECT_EQ(receiver->receiveBatch(slots, 4, &filled).m_code, kNResultSocketEmpty);
        EXPECT_EQ(filled, 0u);

        std::string texts[4] = { "alpha", "", std::string(20, 'y') + std::string(20, 'z'), "omega" };
        NSocketDatagram out[4];
        for (int i = 0; i < 4; ++i) {
            out[i].bytes = texts[i].data();
            out[i].length = texts[i].size();
        }
        // The last two are gathered from two pieces each.
        for (int i = 2; i < 4; ++i) {
            out[i].length = size_t(i) - 1;
            out[i].tail = texts[i].data() + out[i].length;
            out[i].tailLength = texts[i].size() - out[i].length;
        }
        // The empty datagram goes out by itself: send() answers a datagram of
        // zero bytes as the end (-103), which would end the base class's loop.
        uint64_t sent = 0;
        ASSERT_EQ(sender->sendBatch(out, 1, to, &sent).m_code, 0);
        EXPECT_EQ(sent, 1u);
        NSmartPtr<NData> address;
        to->sockaddrData(address);
        ASSERT_TRUE(address);
        ASSERT_EQ(::sendto(senderUDP->nativeHandle(), "", 0, 0, reinterpret_cast<const sockaddr*>(address->bytes()),
                      socklen_t(address->length())),
            0);
        ASSERT_EQ(sender->sendBatch(out + 2, 2, to, &sent).m_code, 0);
        EXPECT_EQ(sent, 2u);
        std::vector<std::string> got;
        for (int rounds = 0; got.size() < 4 && rounds < 20; ++rounds) {
            ASSERT_EQ(receiver->pollReadWithTimeout(2).m_code, 0);
            NResult result = receiver->receiveBatch(slots, 4, &filled);
            if (result.m_code == kNResultSocketEmpty)
                continue;
            ASSERT_EQ(result.m_code, 0);
            ASSERT_GE(filled, 1u);
            for (uint64_t i = 0; i < filled; ++i) {
                got.emplace_back(static_cast<const char*>(slots[i].bytes), slots[i].length);
                NSmartPtr<NSocketEndpoint> peer;
                NSocketEndpoint::createFromSockaddr(slots[i].address, slots[i].addressLength, peer);
                ASSERT_TRUE(peer);
                EXPECT_TRUE(peer->isEqual(from));
                slots[i].length = sizeof room[i];
            }
        }
        ASSERT_EQ(got.size(), 4u);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(got[i], texts[i]);

        // A destination of no address sends nothing.
        NSmartPtr<NSocketEndpoint> nowhere;
        NSocketEndpoint::create(NMakeObject<NSocketAddressPosix>(), 80, nowhere);
        EXPECT_EQ(sender->sendBatch(out, 1, nowhere, &sent).m_code, kNResultFail);
        EXPECT_EQ(sent, 0u);
    }
}

// With receive coalescing on, a run of equal datagrams that the sender's
// system segmented (sendBatch) may arrive as one slot; split by its segment
// size it gives back exactly the datagrams sent, in order, the shorter last
// one and those gathered from two pieces included. Sockets that cannot coalesce say so.
TEST(NSocket, CoalescedDatagramsSplitBackIntoWhatWasSent)
{
    NSmartPtr<NSocket> receiver;
    NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4), false, receiver);
    NSmartPtr<NSocket> sender;
    NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4), false, sender);
    ASSERT_TRUE(receiver && sender);
    EXPECT_EQ(NMakeObject<BatchForwardingSocket>(receiver.get())->setReceiveCoalescing(true).m_code,
        kNResultNotImplemented);
    nettest::Pair stream = nettest::connectedPair();
    ASSERT_TRUE(stream.client);
    EXPECT_EQ(stream.client->setReceiveCoalescing(true).m_code, kNResultNotImplemented);
    if (receiver->setReceiveCoalescing(true).failed())
        GTEST_SKIP() << "this system does not coalesce received datagrams";
    NSmartPtr<NSocketEndpoint> to;
    receiver->localEndpoint(to);

    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i)
        texts.push_back(std::string(300, char('a' + i)));
    texts.push_back(std::string(37, 'z'));
    for (size_t i = 0; i < texts.size(); ++i)
        texts[i][7] = char('0' + i);
    std::vector<NSocketDatagram> out(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        out[i].bytes = texts[i].data();
        out[i].length = texts[i].size();
        // Every other one is gathered from a header and a tail (of various
        // cuts, the empty header included); the run stays one of equal sizes.
        if (i % 2 == 0) {
            out[i].length = i * 3;
            out[i].tail = texts[i].data() + out[i].length;
            out[i].tailLength = texts[i].size() - out[i].length;
        }
    }
    uint64_t sent = 0;
    ASSERT_EQ(sender->sendBatch(out.data(), out.size(), to, &sent).m_code, 0);
    ASSERT_EQ(sent, texts.size());

    std::vector<uint8_t> room(4 * 65536);
    NSocketDatagram slots[4];
    std::vector<std::string> got;
    bool coalesced = false;
    for (int rounds = 0; got.size() < texts.size() && rounds < 20; ++rounds) {
        ASSERT_EQ(receiver->pollReadWithTimeout(2).m_code, 0);
        for (int i = 0; i < 4; ++i) {
            slots[i].bytes = room.data() + i * 65536;
            slots[i].length = 65536;
        }
        uint64_t filled = 0;
        NResult result = receiver->receiveBatch(slots, 4, &filled);
        if (result.m_code == kNResultSocketEmpty)
            continue;
        ASSERT_EQ(result.m_code, 0);
        for (uint64_t i = 0; i < filled; ++i) {
            const char* bytes = static_cast<const char*>(slots[i].bytes);
            uint64_t step = slots[i].segmentSize ? slots[i].segmentSize : slots[i].length;
            coalesced = coalesced || slots[i].segmentSize;
            for (uint64_t offset = 0; offset < slots[i].length; offset += step)
                got.emplace_back(bytes + offset, std::min(step, slots[i].length - offset));
        }
    }
    EXPECT_EQ(got, texts);
    EXPECT_TRUE(coalesced) << "a segmented run on loopback arrives joined";
}

TEST(NSocket, OptionsReadBackWhatWasSet)
{
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client);
    NSocket* socket = pair.client.get();
    // The kernel doubles a buffer size it is given: that is success.
    EXPECT_EQ(socket->setReceiveBufferSize(65536).m_code, 0);
    EXPECT_GE(socket->receiveBufferSize(), 65536);
    EXPECT_EQ(socket->setSendBufferSize(32768).m_code, 0);
    EXPECT_GE(socket->sendBufferSize(), 32768);

    EXPECT_FALSE(socket->keepAlive());
    EXPECT_EQ(socket->setKeepAlive(true).m_code, 0);
    EXPECT_TRUE(socket->keepAlive());
    EXPECT_EQ(socket->setKeepAliveIdle(45).m_code, 0);
    EXPECT_EQ(socket->keepAliveIdle(), 45);
    EXPECT_EQ(socket->setKeepAliveInterval(7).m_code, 0);
    EXPECT_EQ(socket->keepAliveInterval(), 7);
    EXPECT_EQ(socket->setKeepAliveCount(3).m_code, 0);
    EXPECT_EQ(socket->keepAliveCount(), 3);
    EXPECT_EQ(socket->setKeepAliveIdle(-5).m_code, kNResultFail); // EINVAL is not in the errno map

    bool noDelay = true;
    EXPECT_EQ(socket->noDelay(&noDelay).m_code, 0);
    EXPECT_FALSE(noDelay);
    EXPECT_EQ(socket->setNoDelay().m_code, 0);
    EXPECT_EQ(socket->noDelay(&noDelay).m_code, 0);
    EXPECT_TRUE(noDelay);

    EXPECT_EQ(socket->setTTL(5).m_code, 0);
    int32_t ttl = 0;
    EXPECT_EQ(socket->ttl(&ttl).m_code, 0);
    EXPECT_EQ(ttl, 5);

    EXPECT_EQ(socket->setReceiveTimeout(1.25).m_code, 0);
    timeval timeout {};
    socklen_t length = sizeof timeout;
    ASSERT_EQ(getsockopt(socket->nativeHandle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 1);
    EXPECT_NEAR(double(timeout.tv_usec), 250000.0, 4000.0);
    EXPECT_EQ(socket->setSendTimeout(2).m_code, 0);

    EXPECT_EQ(socket->setBlocking(true).m_code, 0);
    EXPECT_FALSE(fcntl(socket->nativeHandle(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(socket->setBlocking(false).m_code, 0);
    EXPECT_TRUE(fcntl(socket->nativeHandle(), F_GETFL) & O_NONBLOCK);

    EXPECT_GT(socket->receiveLowWatermark(), 0);
    EXPECT_GT(socket->sendLowWatermark(), 0);
    EXPECT_EQ(socket->bytesAvailable(), 0);
    EXPECT_EQ(socket->setReservedFlag(false).m_code, kNResultNotImplemented);
    EXPECT_EQ(socket->descriptor(), socket->nativeHandle());

    NSmartPtr<NSocket> udp;
    NSocket::createUDP(kNSocketAddressTypeIPv4, false, udp);
    EXPECT_EQ(udp->setBroadcast(1).m_code, 0);
    EXPECT_EQ(socketOption(udp, SOL_SOCKET, SO_BROADCAST), 1);
    EXPECT_EQ(udp->setMulticastTTL(3).m_code, 0);
    EXPECT_EQ(socketOption(udp, IPPROTO_IP, IP_MULTICAST_TTL), 3);
}

} // namespace
