#include "ZuShared/net/NSocketInputStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/net/NSocket.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"

namespace {

using nettest::Clock;
using nettest::secondsSince;

struct InputFixture {
    nettest::Pair pair = nettest::connectedPair();
    NSmartPtr<NSocketInputStream> stream;

    InputFixture() { NSocketInputStream::create(pair.server, stream); }
    void peerSends(const std::string& bytes)
    {
        uint64_t sent = 0;
        NResult result = pair.client->send(bytes.data(), bytes.size(), &sent, nullptr);
        ASSERT_EQ(result.m_code, 0);
        ASSERT_EQ(sent, bytes.size());
    }
};

TEST(NSocketInputStream, ReadsWhatIsThereAndNeverWaits)
{
    InputFixture f;
    ASSERT_TRUE(f.pair.client && f.stream);
    char buffer[32];
    uint64_t got = 77;
    EXPECT_EQ(f.stream->read(buffer, sizeof buffer, &got).m_code, kNResultSocketEmpty);
    EXPECT_EQ(got, 77u); // untouched when nothing came

    f.peerSends("abc");
    EXPECT_EQ(f.stream->wait(2).m_code, 0);
    ASSERT_EQ(f.stream->read(buffer, sizeof buffer, &got).m_code, 0);
    EXPECT_EQ(std::string(buffer, got), "abc");
    EXPECT_EQ(f.stream->totalBytesRead(), 3u);

    f.pair.client->close();
    EXPECT_EQ(f.stream->wait(2).m_code, 0); // the end is something to read
    got = 77;
    EXPECT_EQ(f.stream->read(buffer, sizeof buffer, &got).m_code, kNResultEOF);
    EXPECT_EQ(got, 0u);
}

TEST(NSocketInputStream, ReadFullyGathersPiecesFromTheWire)
{
    InputFixture f;
    ASSERT_TRUE(f.pair.client && f.stream);
    std::string expected;
    for (int i = 0; i < 200000; ++i)
        expected.push_back(char('a' + i % 26));
    std::thread writer([&] {
        for (size_t offset = 0; offset < expected.size(); offset += 7000) {
            std::string piece = expected.substr(offset, 7000);
            uint64_t done = 0;
            while (done < piece.size()) {
                uint64_t sent = 0;
                NResult result = f.pair.client->send(piece.data() + done, piece.size() - done, &sent, nullptr);
                if (result.m_code == kNResultSocketInProgress) {
                    (void)f.pair.client->pollWriteWithTimeout(1);
                    continue;
                }
                if (result.m_code != 0)
                    return;
                done += sent;
            }
        }
    });
    std::string got(expected.size(), '\0');
    uint64_t count = 0;
    EXPECT_EQ(f.stream->readFully(got.data(), got.size(), &count).m_code, 0);
    writer.join();
    EXPECT_EQ(count, expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(NSocketInputStream, WaitEndsWithItsTimeOutOrAClose)
{
    InputFixture f;
    ASSERT_TRUE(f.pair.client && f.stream);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(f.stream->wait(0.2).m_code, kNResultSocketEmpty);
    EXPECT_GE(secondsSince(start), 0.19);

    std::atomic<int32_t> answer { 1 };
    std::atomic<bool> waiting { false };
    std::thread waiter([&] {
        waiting = true;
        answer = f.stream->wait(60).m_code;
    });
    while (!waiting)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    start = Clock::now();
    f.stream->cancel(); // cancelling a socket stream closes it
    waiter.join();
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(answer.load(), kNResultCancelled);
    EXPECT_TRUE(f.stream->isClosed());
    EXPECT_EQ(f.pair.server->nativeHandle(), -1); // the socket went with it

    char buffer[4];
    uint64_t got = 0;
    EXPECT_EQ(f.stream->read(buffer, sizeof buffer, &got).m_code, kNResultFail);
    EXPECT_EQ(f.stream->wait(0).m_code, kNResultFail);
    NSmartPtr<NSocket> socket;
    f.stream->socket(socket);
    EXPECT_FALSE(socket);
    NSmartPtr<MRunLoopSource> source;
    f.stream->runLoopSource(source);
    EXPECT_FALSE(source);
}

class ReadinessRecorder : public NObject {
    N_CLASS(ReadinessRecorder, NObject)
public:
    void ready(MRunLoopSource* source, uint32_t events) { m_events.push_back(events); }
    std::vector<uint32_t> m_events;
};

TEST(NSocketInputStream, ARunLoopWatchesTheSocketItself)
{
    InputFixture f;
    ASSERT_TRUE(f.pair.client && f.stream);
    EXPECT_TRUE(NCast<MStreamSocketInfo>(f.stream.get()));
    NSmartPtr<NSocket> socket;
    NCast<MStreamSocketInfo>(f.stream.get())->socket(socket);
    EXPECT_EQ(socket.get(), f.pair.server.get());
    NSmartPtr<MRunLoopSource> source;
    f.stream->runLoopSource(source);
    ASSERT_EQ(source.get(), f.pair.server->runLoopSource());

    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<ReadinessRecorder> recorder = NMakeObject<ReadinessRecorder>();
    ASSERT_EQ(loop->addSource(source, NRunLoopSourceCallback::create(recorder.get(), &ReadinessRecorder::ready),
                  kNPollEventRead, "input")
                  .m_code,
        0);
    (void)loop->run(0.05);
    EXPECT_TRUE(recorder->m_events.empty());
    f.peerSends("x");
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return !recorder->m_events.empty(); }));
    EXPECT_EQ(recorder->m_events[0] & kNPollEventRead, kNPollEventRead);
    EXPECT_EQ(loop->removeSource(source, kNPollEventRead).m_code, 0);
}

} // namespace
