// Virtual sockets: the frames a dispatcher writes for each event, the
// answers to frames a peer sends (rejects, errors, unknown types, late data,
// a full backlog), and many connections multiplexed over one socketpair
// between two dispatchers, both ways at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/NSocketDispatcherVirtual.h"
#include "transport/NSocketHandleVirtual.h"
#include "transport/NSocketVirtual.h"

using transporttest::fromHex;
using transporttest::hex;
using transporttest::RecordingOutputStream;
using transporttest::socketPair;
using transporttest::StreamPair;
using transporttest::waitUntil;

namespace {

NSmartPtr<NSocketEndpoint> virtualPort(int64_t port)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createIPv4(0, port, endpoint);
    return endpoint;
}

std::vector<uint8_t> virtualPattern(size_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(i * 29 + seed * 113 + (i >> 9));
    return bytes;
}

// Takes one accepted connection on a run loop and stops the loop.
class VirtualAcceptTarget : public NObject {
    N_CLASS(VirtualAcceptTarget, NObject)
public:
    void accepted(NSmartPtr<NServerSocket>, NResult result, NSmartPtr<NSocket> socket)
    {
        m_result = result.m_code;
        m_socket = socket;
        m_loop->stop();
    }
    NRunLoop* m_loop = nullptr;
    int32_t m_result = 1;
    NSmartPtr<NSocket> m_socket;
};

// A frame of `type` for connection `id`, without payload (hex); a connect
// request carries the port.
std::string virtualFrameHex(int type, uint64_t id, int port = -1)
{
    char text[48];
    if (port < 0)
        std::snprintf(text, sizeof text, "%02x %02x %02x 00 00", type, unsigned(id & 0xff), unsigned(id >> 8));
    else
        std::snprintf(text, sizeof text, "%02x %02x %02x 02 00 %02x %02x", type, unsigned(id & 0xff),
            unsigned(id >> 8), port & 0xff, port >> 8);
    return text;
}

} // namespace

// A dispatcher whose frames come from the test through processFrame and
// whose output is recorded.
class VirtualFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        NSmartPtr<NDataInputStream> input;
        NDataInputStream::withBytes(nullptr, 0, input);
        m_wire = NMakeObject<RecordingOutputStream>();
        NSocketDispatcherVirtual::create(input, m_wire, m_dispatcher);
    }
    void TearDown() override
    {
        m_sockets.clear();
        m_dispatcher->cancel();
    }

    NResult feed(const std::string& hexFrames)
    {
        std::vector<uint8_t> bytes = fromHex(hexFrames);
        size_t done = 0;
        while (done < bytes.size()) {
            uint64_t used = 0;
            NResult result = m_dispatcher->processFrame(bytes.data() + done, bytes.size() - done, &used);
            if (result.failed())
                return result;
            done += size_t(used);
        }
        return NResult { kNResultOK };
    }
    // Waits until the dispatcher has written `count` bytes and answers all
    // of them as hex.
    std::string written(size_t count)
    {
        EXPECT_TRUE(waitUntil([&] { return m_wire->allBytes().size() >= count; }));
        return hex(m_wire->allBytes());
    }
    NSmartPtr<NSocketVirtual> listenOn(uint16_t port, int32_t backlog)
    {
        NSmartPtr<NSocketVirtual> socket;
        m_dispatcher->listen(port, socket);
        EXPECT_TRUE(socket);
        EXPECT_EQ(socket->listen(backlog).m_code, 0);
        m_sockets.push_back(socket);
        return socket;
    }
    NSmartPtr<NSocketVirtual> acceptOn(NSocketVirtual* listener)
    {
        NSmartPtr<NSocket> accepted;
        EXPECT_EQ(listener->acceptWithTimeout(5.0, accepted).m_code, 0);
        NSmartPtr<NSocketVirtual> socket = NCast<NSocketVirtual>(accepted);
        EXPECT_TRUE(socket);
        return socket;
    }

    NSmartPtr<RecordingOutputStream> m_wire;
    NSmartPtr<NSocketDispatcherVirtual> m_dispatcher;
    std::vector<NSmartPtr<NSocketVirtual>> m_sockets;
};

TEST_F(VirtualFrames, AnswersConnectRequests)
{
    // Port 1 listens with a backlog of one; a connect to port 7 and a second
    // pending connect to port 1 are rejected with frame 2, and neither
    // fails the dispatcher.
    NSmartPtr<NSocketVirtual> listener = listenOn(1, 1);
    ASSERT_EQ(feed("00 0a 00 02 00 07 00").m_code, 0);
    EXPECT_EQ(written(5), "02 0a 00 00 00");
    ASSERT_EQ(feed("00 0b 00 02 00 01 00  00 0c 00 02 00 01 00").m_code, 0);
    EXPECT_EQ(written(10), "02 0a 00 00 00 02 0c 00 00 00");
    EXPECT_EQ(listener->pollReadWithTimeout(0).m_code, 0);
    NSmartPtr<NSocketVirtual> accepted = acceptOn(listener);
    EXPECT_EQ(written(15), "02 0a 00 00 00 02 0c 00 00 00 01 0b 00 00 00");
    NSmartPtr<NSocketEndpoint> local;
    NSmartPtr<NSocketEndpoint> remote;
    accepted->localEndpoint(local);
    accepted->remoteEndpoint(remote);
    ASSERT_TRUE(local && remote);
    EXPECT_EQ(local->port(), 1);
    EXPECT_EQ(remote->port(), 11);
    NSmartPtr<NSocket> none;
    EXPECT_EQ(listener->accept(none).m_code, kNResultFail);
    EXPECT_EQ(listener->pollReadWithTimeout(0.01).m_code, kNResultSocketEmpty);

    // A request without its port fails the dispatcher.
    EXPECT_EQ(feed("00 0d 00 01 00 01").m_code, kNResultFail);
}

// Connects without end to a port without a backlog limit: connections open
// and waiting together never pass kMaxConnections; one beyond is rejected
// (frame 2) without failing the dispatcher, and a connection that ends
// makes room for the next.
TEST_F(VirtualFrames, BoundsTheConnectionsOpenOrWaiting)
{
    NSmartPtr<NSocketVirtual> listener = listenOn(1, -1);
    const uint64_t kMax = NSocketDispatcherVirtual::kMaxConnections;
    // Half accepted, half waiting: one accept frame each of the first half.
    std::vector<NSmartPtr<NSocketVirtual>> accepted;
    for (uint64_t id = 1; id <= kMax; ++id) {
        ASSERT_EQ(feed(virtualFrameHex(0, id, 1)).m_code, 0);
        if (id <= kMax / 2)
            accepted.push_back(acceptOn(listener));
    }
    // The accept frames leave through the output's thread.
    size_t answered = 5 * kMax / 2;
    written(answered);
    EXPECT_EQ(m_wire->allBytes().size(), answered);
    std::string expected;
    for (uint64_t id = kMax + 1; id <= kMax + 100; ++id) {
        ASSERT_EQ(feed(virtualFrameHex(0, id, 1)).m_code, 0);
        expected += " " + virtualFrameHex(2, id);
    }
    EXPECT_EQ(written(answered + 5 * 100).substr(3 * answered), expected.substr(1));
    // The peer ends an open connection: the next connect waits again, the
    // one after it is rejected.
    ASSERT_EQ(feed(virtualFrameHex(4, 1)).m_code, 0);
    answered = m_wire->allBytes().size();
    ASSERT_EQ(feed(virtualFrameHex(0, kMax + 101, 1)).m_code, 0);
    ASSERT_EQ(feed(virtualFrameHex(0, kMax + 102, 1)).m_code, 0);
    EXPECT_EQ(written(answered + 5).substr(3 * answered), virtualFrameHex(2, kMax + 102));
}

TEST_F(VirtualFrames, AcceptsOnARunLoop)
{
    // A run loop polls the listener and hands the connection over there.
    NSmartPtr<NSocketVirtual> listener = listenOn(1, -1);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<VirtualAcceptTarget> target = NMakeObject<VirtualAcceptTarget>();
    target->m_loop = loop.get();
    ASSERT_EQ(listener->asyncAccept(loop, NServerSocketAcceptCallback::create(target.get(), &VirtualAcceptTarget::accepted),
                  nullptr).m_code, 0);
    NResult ran = loop->run(0.05);
    EXPECT_EQ(target->m_result, 1);
    ASSERT_EQ(feed("00 07 00 02 00 01 00").m_code, 0);
    ran = loop->run(5.0);
    (void)ran;
    EXPECT_EQ(target->m_result, 0);
    ASSERT_TRUE(NCast<NSocketVirtual>(target->m_socket));
    EXPECT_EQ(written(5), "01 07 00 00 00");
    target->m_socket = nullptr;
}

TEST_F(VirtualFrames, DeliversDataAndTheEndOfAConnection)
{
    NSmartPtr<NSocketVirtual> listener = listenOn(1, -1);
    ASSERT_EQ(feed("00 05 00 02 00 01 00").m_code, 0);
    NSmartPtr<NSocketVirtual> socket = acceptOn(listener);
    // An unknown type with three payload bytes is skipped whole.
    ASSERT_EQ(feed("09 05 00 03 00 aa bb cc  03 05 00 03 00 61 62 63  04 05 00 00 00").m_code, 0);
    EXPECT_EQ(socket->pollReadWithTimeout(0).m_code, 0);
    uint8_t buffer[16];
    uint64_t got = 0;
    ASSERT_EQ(socket->receive(buffer, 2, &got, nullptr).m_code, 0);
    EXPECT_EQ(std::string(buffer, buffer + got), "ab");
    ASSERT_EQ(socket->receive(buffer, sizeof buffer, &got, nullptr).m_code, 0);
    EXPECT_EQ(std::string(buffer, buffer + got), "c");
    EXPECT_EQ(socket->receive(buffer, sizeof buffer, &got, nullptr).m_code, kNResultEOF);
    EXPECT_EQ(socket->pollReadWithTimeout(0).m_code, kNResultEOF);
    EXPECT_EQ(socket->pollEvents(kNPollEventRead), kNPollEventEnd);
    // A second disconnect for the id is ignored.
    EXPECT_EQ(feed("04 05 00 00 00").m_code, 0);
}

TEST_F(VirtualFrames, AnswersFramesForUnknownConnectionsWithAnError)
{
    // Data, an accept and a reject for ids nobody uses are answered with
    // frame 5; an error frame from the peer fails every connection.
    NSmartPtr<NSocketVirtual> listener = listenOn(1, -1);
    ASSERT_EQ(feed("00 02 00 02 00 01 00").m_code, 0);
    NSmartPtr<NSocketVirtual> socket = acceptOn(listener);
    ASSERT_EQ(feed("03 63 00 01 00 7a  01 64 00 00 00  02 65 00 00 00").m_code, 0);
    EXPECT_EQ(written(20), "01 02 00 00 00 05 63 00 00 00 05 64 00 00 00 05 65 00 00 00");
    EXPECT_EQ(feed("05 00 00 00 00").m_code, kNResultFail);
}

TEST_F(VirtualFrames, DropsLateDataForAClosedConnection)
{
    // Data for a connection closed here (socket closed, or already gone)
    // is dropped: no error frame, and the other connections go on.
    NSmartPtr<NSocketVirtual> listener = listenOn(1, -1);
    ASSERT_EQ(feed("00 01 00 02 00 01 00  00 02 00 02 00 01 00").m_code, 0);
    NSmartPtr<NSocketVirtual> first = acceptOn(listener);
    NSmartPtr<NSocketVirtual> second = acceptOn(listener);
    first->close();
    ASSERT_EQ(feed("03 01 00 01 00 78").m_code, 0);
    first = nullptr;
    EXPECT_EQ(written(15), "01 01 00 00 00 01 02 00 00 00 04 01 00 00 00");
    ASSERT_EQ(feed("03 01 00 01 00 79  03 02 00 01 00 7a").m_code, 0);
    uint8_t byte = 0;
    uint64_t got = 0;
    ASSERT_EQ(second->receive(&byte, 1, &got, nullptr).m_code, 0);
    EXPECT_EQ(byte, 'z');
    EXPECT_FALSE(waitUntil([&] { return m_wire->allBytes().size() > 15; }, 0.1));
}

TEST_F(VirtualFrames, ConnectsOutwardAndSendsInFrames)
{
    NSmartPtr<NSocketVirtual> socket;
    m_dispatcher->createSocket(socket);
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->connect(virtualPort(0x0102)).m_code, kNResultSocketInProgress);
    EXPECT_EQ(written(7), "00 01 00 02 00 02 01");
    EXPECT_EQ(socket->pollConnect(0.01).m_code, kNResultSocketInProgress);
    EXPECT_EQ(socket->connect(virtualPort(3)).m_code, kNResultFail);
    ASSERT_EQ(feed("01 01 00 00 00").m_code, 0);
    EXPECT_EQ(socket->pollConnect(1).m_code, 0);
    EXPECT_EQ(socket->pollEvents(kNPollEventWrite), kNPollEventWrite);
    // The writer thread lets go of the request's bytes right after writing
    // them out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // One frame per send, as large as the output allows while keeping room
    // for control frames.
    std::vector<uint8_t> data = virtualPattern(100000, 1);
    uint64_t sent = 0;
    ASSERT_EQ(socket->send(data.data(), data.size(), &sent, nullptr).m_code, 0);
    EXPECT_EQ(sent, 65531u);
    std::vector<uint8_t> all = fromHex(written(7 + 5 + 65531));
    ASSERT_EQ(all.size(), 7u + 5 + 65531);
    EXPECT_EQ(hex(all.data() + 7, 5), "03 01 00 fb ff");
    EXPECT_TRUE(std::equal(all.begin() + 12, all.end(), data.begin()));
    socket = nullptr;
    EXPECT_EQ(hex(fromHex(written(7 + 5 + 65531 + 5)).data() + 65543, 5), "04 01 00 00 00");
}

TEST_F(VirtualFrames, RejectsAndBindsAndCancels)
{
    NSmartPtr<NSocketVirtual> a;
    NSmartPtr<NSocketVirtual> b;
    m_dispatcher->createSocket(a);
    m_dispatcher->createSocket(b);
    EXPECT_EQ(a->bind(virtualPort(9)).m_code, 0);
    EXPECT_EQ(b->bind(virtualPort(9)).m_code, kNResultSocketAddressInUse);
    EXPECT_EQ(b->bind(virtualPort(10)).m_code, 0);

    NSmartPtr<NSocketVirtual> outgoing;
    m_dispatcher->createSocket(outgoing);
    EXPECT_EQ(outgoing->connect(virtualPort(4)).m_code, kNResultSocketInProgress);
    ASSERT_EQ(feed("02 01 00 00 00").m_code, 0);
    EXPECT_EQ(outgoing->pollConnect(1).m_code, kNResultSocketConnectionRefused);

    // A wait under way when the socket is closed answers -3; one that
    // begins after the close answers -120. The close comes only once the
    // waiter is asleep in its wait: after a fixed pause, a waiter that a
    // busy machine had not run yet began after the close.
    NSmartPtr<NSocketVirtual> listener = listenOn(2, -1);
    std::atomic<pid_t> waiterId { 0 };
    std::thread waiter([&] {
        waiterId = transporttest::currentThreadId();
        EXPECT_EQ(listener->pollReadWithTimeout(-1).m_code, kNResultCancelled);
    });
    EXPECT_TRUE(waitUntil([&] { return waiterId != 0 && transporttest::threadIsAsleep(waiterId); }))
        << "the waiter never waited";
    listener->close();
    waiter.join();
    EXPECT_EQ(listener->pollReadWithTimeout(-1).m_code, kNResultNotReady);

    m_dispatcher->cancel();
    uint8_t byte;
    uint64_t got = 0;
    EXPECT_EQ(a->bind(virtualPort(11)).m_code, kNResultEOF);
    EXPECT_EQ(outgoing->receive(&byte, 1, &got, nullptr).m_code, kNResultCancelled);
    EXPECT_EQ(a->send("x", 1, &got, nullptr).m_code, kNResultEOF);
    NSmartPtr<NSocketVirtual> late;
    m_dispatcher->listen(3, late);
    EXPECT_FALSE(late);
}

TEST(NSocketDispatcherVirtual, MultiplexesManyConnectionsBothWays)
{
    // Sixteen connections from the viewer's dispatcher to the host's port
    // 1, each carrying 150 KB each way at once over one socketpair.
    StreamPair a;
    StreamPair b;
    ASSERT_TRUE(socketPair(a, b));
    NSmartPtr<NSocketDispatcherVirtual> viewer;
    NSmartPtr<NSocketDispatcherVirtual> host;
    NSocketDispatcherVirtual::create(a.input, a.output, viewer);
    NSocketDispatcherVirtual::create(b.input, b.output, host);
    viewer->start();
    host->start();
    NSmartPtr<NSocketVirtual> listener;
    host->listen(1, listener);
    ASSERT_EQ(listener->listen(-1).m_code, 0);

    constexpr int kConnections = 16;
    constexpr size_t kBytes = 150000;
    std::vector<NSmartPtr<NSocketVirtual>> outgoing(kConnections);
    for (NSmartPtr<NSocketVirtual>& socket : outgoing) {
        viewer->createSocket(socket);
        ASSERT_EQ(socket->connect(virtualPort(1)).m_code, kNResultSocketInProgress);
    }
    std::vector<NSmartPtr<NSocketVirtual>> incoming(kConnections);
    for (NSmartPtr<NSocketVirtual>& socket : incoming) {
        NSmartPtr<NSocket> accepted;
        ASSERT_EQ(listener->acceptWithTimeout(5.0, accepted).m_code, 0);
        socket = NCast<NSocketVirtual>(accepted);
    }
    for (NSmartPtr<NSocketVirtual>& socket : outgoing)
        ASSERT_EQ(socket->pollConnect(5.0).m_code, 0);

    // Each side's socket for a connection is found by its id.
    auto peerOf = [&](NSocketVirtual* socket) -> NSocketVirtual* {
        NSmartPtr<NSocketEndpoint> local;
        socket->localEndpoint(local);
        for (NSmartPtr<NSocketVirtual>& candidate : incoming) {
            NSmartPtr<NSocketEndpoint> remote;
            candidate->remoteEndpoint(remote);
            if (remote->port() == local->port())
                return candidate.get();
        }
        return nullptr;
    };
    std::atomic<int> wrong { 0 };
    auto pump = [&](NSocketVirtual* out, NSocketVirtual* in, uint32_t seed) {
        std::vector<uint8_t> data = virtualPattern(kBytes, seed);
        std::thread writer([&, out] {
            size_t done = 0;
            while (done < data.size()) {
                uint64_t sent = 0;
                NResult result = out->send(data.data() + done, std::min<size_t>(30000, data.size() - done), &sent,
                    nullptr);
                if (result.m_code == kNResultSocketInProgress) {
                    NResult waited = out->pollWriteWithTimeout(1.0);
                    (void)waited;
                    continue;
                }
                if (result.failed()) {
                    ++wrong;
                    return;
                }
                done += size_t(sent);
            }
        });
        std::vector<uint8_t> received;
        uint8_t buffer[8192];
        while (received.size() < kBytes) {
            uint64_t got = 0;
            NResult result = in->receive(buffer, sizeof buffer, &got, nullptr);
            if (result.m_code == kNResultSocketEmpty) {
                NResult waited = in->pollReadWithTimeout(1.0);
                (void)waited;
                continue;
            }
            if (result.failed())
                break;
            received.insert(received.end(), buffer, buffer + got);
        }
        writer.join();
        if (received != data)
            ++wrong;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        NSocketVirtual* mine = outgoing[size_t(i)].get();
        NSocketVirtual* theirs = peerOf(mine);
        ASSERT_TRUE(theirs);
        threads.emplace_back(pump, mine, theirs, uint32_t(i));
        threads.emplace_back(pump, theirs, mine, uint32_t(i + 100));
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);

    // Closing one side's socket ends the connection for the other.
    NSocketVirtual* peer = peerOf(outgoing[0].get());
    outgoing[0] = nullptr;
    EXPECT_EQ(peer->pollReadWithTimeout(5.0).m_code, kNResultEOF);

    // The viewer's stream ends: every connection of the host fails.
    a.socket->close();
    ASSERT_TRUE(waitUntil([&] {
        uint8_t byte;
        uint64_t got = 0;
        NResult result = incoming[1]->receive(&byte, 1, &got, nullptr);
        return result.failed() && result.m_code != kNResultSocketEmpty;
    }));
    viewer->cancel();
    host->cancel();
    viewer->waitUntilStopped();
    host->waitUntilStopped();
}

TEST(NSocketDispatcherVirtual, KeepsAHeaderCutByATimeout)
{
    // The input's time-out passes after two header bytes: the reader keeps
    // them and takes the frame whole once the rest arrives.
    StreamPair a;
    StreamPair b;
    ASSERT_TRUE(socketPair(a, b));
    b.input->setTimeout(0.05);
    NSmartPtr<NSocketDispatcherVirtual> host;
    NSocketDispatcherVirtual::create(b.input, b.output, host);
    NSmartPtr<NSocketVirtual> listener;
    host->listen(1, listener);
    ASSERT_EQ(listener->listen(-1).m_code, 0);
    host->start();
    ASSERT_TRUE(transporttest::sendAll(a.socket, fromHex("00 2a")));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(transporttest::sendAll(a.socket, fromHex("00 02 00 01 00")));
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener->acceptWithTimeout(5.0, accepted).m_code, 0);
    NSmartPtr<NSocketEndpoint> remote;
    accepted->remoteEndpoint(remote);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->port(), 42);
    uint8_t answer[5] = {};
    uint64_t got = 0;
    ASSERT_EQ(a.input->readFully(answer, sizeof answer, &got).m_code, 0);
    EXPECT_EQ(hex(answer, sizeof answer), "01 2a 00 00 00");
    accepted = nullptr;
    host->cancel();
    host->waitUntilStopped();
}
