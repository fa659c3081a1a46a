#include "ZuShared/net/NIOUDPStream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/thread/NIOLoop.h"
#include "ZuShared/thread/NRunLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<NSocket> udpBound()
{
    NSmartPtr<NSocket> socket;
    NSocket::createUDPBound(nettest::loopback(kNSocketAddressTypeIPv4), false, socket);
    return socket;
}

NSmartPtr<NSocketEndpoint> udpEndpointOf(NSocket* socket)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    socket->localEndpoint(endpoint);
    return endpoint;
}

void udpSend(NSocket* from, NSocket* to, const std::string& bytes)
{
    uint64_t sent = 0;
    ASSERT_EQ(from->send(bytes.data(), bytes.size(), &sent, udpEndpointOf(to)).m_code, 0);
}

// Records datagrams ("<bytes> from <port>") and failures ("error <code>");
// re-arms after each datagram while `rearm` is set, and stops reading after
// `stopAfter` datagrams (0: never).
class UDPRecorder : public NObject {
    N_CLASS(UDPRecorder, NObject)
public:
    void datagram(NSmartPtr<NIOUDPStream> stream, NSmartPtr<NSocketEndpoint> sender, NSmartPtr<NMutableData> data,
        NResult result)
    {
        if (!data) {
            m_events.push_back("error " + std::to_string(result.m_code));
            return;
        }
        m_events.push_back(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) + " from "
            + std::to_string(sender ? sender->port() : -1));
        if (m_stopAfter && m_events.size() >= m_stopAfter) {
            stream->stopReading();
            return;
        }
        if (m_rearm)
            stream->startReading(m_loop, callback());
    }
    void sent(NResult result) { m_sent.push_back(result.m_code); }
    NSmartPtr<NIOUDPStreamDatagramCallback> callback()
    {
        return NIOUDPStreamDatagramCallback::create(this, &UDPRecorder::datagram);
    }
    NSmartPtr<NIOUDPStreamSendCompletion> sendCompletion()
    {
        return NIOUDPStreamSendCompletion::create(this, &UDPRecorder::sent);
    }
    std::vector<std::string> m_events;
    std::vector<int32_t> m_sent;
    NRunLoop* m_loop = nullptr;
    bool m_rearm = false;
    size_t m_stopAfter = 0;
};

struct UDPFixture {
    UDPFixture()
    {
        NIOLoop::create(loop);
        local = udpBound();
        peer = udpBound();
        if (local)
            stream = NMakeObject<NIOUDPStream>(local);
        recorder = NMakeObject<UDPRecorder>();
        recorder->m_loop = loop.get();
    }
    ~UDPFixture()
    {
        stream = nullptr;
        if (local)
            local->close();
        if (peer)
            peer->close();
    }
    NSmartPtr<NIOLoop> loop;
    NSmartPtr<NSocket> local;
    NSmartPtr<NSocket> peer;
    NSmartPtr<NIOUDPStream> stream;
    NSmartPtr<UDPRecorder> recorder;
};

// Three datagrams waiting and a receiver that re-arms: all three in one
// turn of the loop, and the socket stays watched.
TEST(NIOUDPStream, DrainsWaitingDatagramsInOneEvent)
{
    UDPFixture f;
    ASSERT_TRUE(f.stream && f.peer);
    for (const char* text : { "one", "two", "three" })
        udpSend(f.peer, f.local, text);
    ASSERT_EQ(f.local->pollReadWithTimeout(1.0).m_code, 0);
    f.recorder->m_rearm = true;
    f.stream->startReading(f.loop, f.recorder->callback());
    std::string from = " from " + std::to_string(udpEndpointOf(f.peer)->port());
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return !f.recorder->m_events.empty(); }));
    EXPECT_EQ(f.recorder->m_events, (std::vector<std::string> { "one" + from, "two" + from, "three" + from }));
    udpSend(f.peer, f.local, "four");
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return f.recorder->m_events.size() == 4; }));
}

TEST(NIOUDPStream, OneDatagramPerRequest)
{
    UDPFixture f;
    ASSERT_TRUE(f.stream && f.peer);
    NLogCapture log;
    f.stream->startReading(f.loop, f.recorder->callback());
    udpSend(f.peer, f.local, "one");
    udpSend(f.peer, f.local, "two");
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return !f.recorder->m_events.empty(); }));
    (void)f.loop->run(0.05);
    EXPECT_EQ(f.recorder->m_events.size(), 1u);
    EXPECT_TRUE(log.contains("removing source"));
    // The next request gets the datagram that waited.
    f.stream->startReading(f.loop, f.recorder->callback());
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return f.recorder->m_events.size() == 2; }));
    EXPECT_EQ(f.recorder->m_events[1].substr(0, 3), "two");
}

TEST(NIOUDPStream, StopReadingInsideTheCallbackEndsTheDrain)
{
    UDPFixture f;
    ASSERT_TRUE(f.stream && f.peer);
    for (const char* text : { "one", "two", "three" })
        udpSend(f.peer, f.local, text);
    ASSERT_EQ(f.local->pollReadWithTimeout(1.0).m_code, 0);
    f.recorder->m_rearm = true;
    f.recorder->m_stopAfter = 2;
    f.stream->startReading(f.loop, f.recorder->callback());
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return f.recorder->m_events.size() >= 2; }));
    (void)f.loop->run(0.05);
    EXPECT_EQ(f.recorder->m_events.size(), 2u);
}

// A socket whose first send finds no room, as a full send buffer would.
class UDPBusyOnceSocket : public NSocketPosix {
    N_CLASS(UDPBusyOnceSocket, NSocketPosix)
public:
    using NSocketPosix::NSocketPosix;
    NResult send(const void* bytes, uint64_t length, uint64_t* sent, NSocketEndpoint* destination) override
    {
        if (m_busy) {
            m_busy = false;
            if (sent)
                *sent = 0;
            return NResult { kNResultSocketInProgress };
        }
        return NSocketPosix::send(bytes, length, sent, destination);
    }
    bool m_busy = true;
};

TEST(NIOUDPStream, Sends)
{
    UDPFixture f;
    ASSERT_TRUE(f.stream && f.peer);
    // Taken at once: 0 and no completion.
    EXPECT_EQ(f.stream->sendTo("hi", 2, udpEndpointOf(f.peer), f.recorder->sendCompletion()).m_code, 0);
    EXPECT_EQ(nettest::receiveAll(f.peer, 2), "hi");
    (void)f.loop->run(0.05);
    EXPECT_TRUE(f.recorder->m_sent.empty());

    // No room: kept, and sent once the socket is writable.
    NSmartPtr<NSocket> plain;
    NSocket::createUDP(kNSocketAddressTypeIPv4, false, plain);
    ASSERT_TRUE(plain);
    int descriptor = plain->nativeHandle();
    ASSERT_EQ(plain->setNoClose().m_code, 0);
    plain->close();
    NSmartPtr<UDPBusyOnceSocket> busy = NMakeObject<UDPBusyOnceSocket>(descriptor, 0);
    NSmartPtr<NIOUDPStream> stream = NMakeObject<NIOUDPStream>(busy);
    stream->startReading(f.loop, f.recorder->callback());
    EXPECT_EQ(stream->sendTo("later", 5, udpEndpointOf(f.peer), f.recorder->sendCompletion()).m_code,
        kNResultSocketInProgress);
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return !f.recorder->m_sent.empty(); }));
    EXPECT_EQ(f.recorder->m_sent, std::vector<int32_t> { 0 });
    EXPECT_EQ(nettest::receiveAll(f.peer, 5), "later");
    stream->stopReading();
    stream = nullptr;
    busy->close();
}

// A stream that only sends gets its loop from setRunLoop: a datagram that
// must wait is kept and its completion called, without any read
// registration.
TEST(NIOUDPStream, SendOnlyStreamWaitsOnTheLoopItWasGiven)
{
    UDPFixture f;
    ASSERT_TRUE(f.peer);
    NSmartPtr<NSocket> plain;
    NSocket::createUDP(kNSocketAddressTypeIPv4, false, plain);
    ASSERT_TRUE(plain);
    int descriptor = plain->nativeHandle();
    ASSERT_EQ(plain->setNoClose().m_code, 0);
    plain->close();
    NSmartPtr<UDPBusyOnceSocket> busy = NMakeObject<UDPBusyOnceSocket>(descriptor, 0);
    NSmartPtr<NIOUDPStream> stream = NMakeObject<NIOUDPStream>(busy);
    int64_t sources = f.loop->sourceCount();
    stream->setRunLoop(f.loop);
    EXPECT_EQ(f.loop->sourceCount(), sources);
    EXPECT_EQ(stream->sendTo("kept", 4, udpEndpointOf(f.peer), f.recorder->sendCompletion()).m_code,
        kNResultSocketInProgress);
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] { return !f.recorder->m_sent.empty(); }));
    EXPECT_EQ(f.recorder->m_sent, std::vector<int32_t> { 0 });
    EXPECT_EQ(nettest::receiveAll(f.peer, 4), "kept");
    stream = nullptr;
    busy->close();
}

// Counts datagrams and re-arms after each. A repeating timer of no
// interval on the same loop fires once in each turn of the loop, after the
// turn's events: at each firing it notes how many datagrams the turn (or,
// when the clock did not move, the two turns) since the last firing handed
// on.
class UDPFloodReceiver : public NObject {
    N_CLASS(UDPFloodReceiver, NObject)
public:
    void datagram(NSmartPtr<NIOUDPStream> stream, NSmartPtr<NSocketEndpoint>, NSmartPtr<NMutableData> data, NResult)
    {
        if (!data)
            return;
        m_datagrams.fetch_add(1, std::memory_order_relaxed);
        stream->startReading(m_loop, NIOUDPStreamDatagramCallback::create(this, &UDPFloodReceiver::datagram));
    }
    void tick(NRunLoop*, int32_t)
    {
        ++m_ticks;
        uint64_t now = m_datagrams.load(std::memory_order_relaxed);
        m_mostBetweenTicks = std::max(m_mostBetweenTicks, now - m_atLastTick);
        m_atLastTick = now;
    }
    NRunLoop* m_loop = nullptr;
    std::atomic<uint64_t> m_datagrams { 0 };
    uint64_t m_ticks = 0;
    uint64_t m_atLastTick = 0;
    uint64_t m_mostBetweenTicks = 0;
};

// Datagrams waiting in the socket's buffer and three threads sending more
// without pause, at a receiver that re-arms after each one: the loop's
// timer still gets a turn after every 64 datagrams at most, however many
// are waiting and however fast they come. Judged by what the loop handed
// on between the timer's turns, not by time: drained for as long as they
// came, the waiting datagrams alone went in one event. The machine's speed
// decides only how long the flood takes to reach its count.
TEST(NIOUDPStream, AFloodLeavesTheLoopsTimersTheirTurn)
{
    UDPFixture f;
    ASSERT_TRUE(f.stream && f.peer);
    // Room for a few hundred small datagrams (the kernel caps the size).
    int receiving = NCast<MRunLoopSourceNative>(f.local.get())->descriptor();
    int room = 1 << 20;
    setsockopt(receiving, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(uint16_t(udpEndpointOf(f.local)->port()));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char datagram[32] = "flood";
    auto flood = [&](int descriptor) {
        return sendto(descriptor, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&target),
                   sizeof target)
            > 0;
    };
    // Waiting before the loop first looks: what the buffer holds of them.
    int preloader = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(preloader, 0);
    for (int i = 0; i < 1000; ++i)
        flood(preloader);
    close(preloader);

    NSmartPtr<UDPFloodReceiver> receiver = NMakeObject<UDPFloodReceiver>();
    receiver->m_loop = f.loop.get();
    f.stream->startReading(f.loop, NIOUDPStreamDatagramCallback::create(receiver.get(), &UDPFloodReceiver::datagram));
    NRunLoopTimerHandle timer = f.loop->addTimer(
        NRunLoopTimerCallback::create(receiver.get(), &UDPFloodReceiver::tick), true, "flood test", 0.0);

    std::atomic<bool> flooding { true };
    std::atomic<uint64_t> sent { 0 };
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (descriptor < 0)
                return;
            while (flooding.load(std::memory_order_relaxed)) {
                if (flood(descriptor))
                    sent.fetch_add(1, std::memory_order_relaxed);
            }
            close(descriptor);
        });
    }
    // The flood ends once the receiver has taken its count, whatever the
    // loop does (a loop held by it comes back then), or after a minute on
    // a machine too busy to get there.
    const uint64_t wanted = 4000;
    std::thread stopper([&] {
        auto start = std::chrono::steady_clock::now();
        while (receiver->m_datagrams.load() < wanted && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        flooding = false;
    });
    while (flooding.load())
        (void)f.loop->run(0.05);
    stopper.join();
    for (std::thread& sender : senders)
        sender.join();
    timer.invalidate();
    f.stream->stopReading();
    std::printf("flood: %llu datagrams sent, %llu received, the timer's turns %llu, most datagrams between two: %llu\n",
        static_cast<unsigned long long>(sent.load()), static_cast<unsigned long long>(receiver->m_datagrams.load()),
        static_cast<unsigned long long>(receiver->m_ticks),
        static_cast<unsigned long long>(receiver->m_mostBetweenTicks));
    // More than two events' worth came, the waiting ones alone.
    EXPECT_GT(receiver->m_datagrams.load(), 2u * 64u);
    // 64 an event; two turns' worth when the clock did not move between them.
    EXPECT_LE(receiver->m_mostBetweenTicks, 2u * 64u);
    EXPECT_GE(receiver->m_ticks, receiver->m_datagrams.load() / (2 * 64));
}

} // namespace
