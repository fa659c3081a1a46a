#include "ZuShared/net/NIOUDPStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/thread/NIOLoop.h"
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

} // namespace
