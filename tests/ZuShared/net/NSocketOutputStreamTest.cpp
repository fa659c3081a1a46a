#include "ZuShared/net/NSocketOutputStream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NTestPattern.h"

namespace {

using nettest::Clock;
using nettest::secondsSince;

// Completions of asynchronous writes: which one ran, with what, where.
class WriteRecorder : public NObject {
    N_CLASS(WriteRecorder, NObject)
public:
    void first(NSmartPtr<NOutputStream> stream, NResult result) { record("first", stream, result); }
    void second(NSmartPtr<NOutputStream> stream, NResult result) { record("second", stream, result); }
    void third(NSmartPtr<NOutputStream> stream, NResult result) { record("third", stream, result); }
    void record(const char* which, NOutputStream* stream, NResult result)
    {
        m_calls.push_back(which);
        m_codes.push_back(result.m_code);
        m_stream = stream;
        m_thread = std::this_thread::get_id();
    }
    NSmartPtr<NOutputStreamWriteCompletion> completion(void (WriteRecorder::*method)(NSmartPtr<NOutputStream>, NResult))
    {
        return NOutputStreamWriteCompletion::create(this, method);
    }

    std::vector<std::string> m_calls;
    std::vector<int32_t> m_codes;
    NOutputStream* m_stream = nullptr;
    std::thread::id m_thread;
};

class OutputStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pair = nettest::connectedPair();
        ASSERT_TRUE(m_pair.client && m_pair.server);
        NSocketOutputStream::create(m_pair.client, m_stream);
        NIOLoop::create(m_loop);
        m_recorder = NMakeObject<WriteRecorder>();
    }
    void TearDown() override
    {
        if (m_stream)
            m_stream->cancelAsyncWrite();
        if (m_reader.joinable())
            m_reader.join();
    }
    // Small buffers, so that little fills the way to the peer. The smallest
    // ones make loopback TCP crawl (window updates wait for delayed
    // acknowledgements), so only tests that stop reading use them.
    void shrinkBuffers(int32_t size = 4096)
    {
        EXPECT_EQ(m_pair.client->setSendBufferSize(size).m_code, 0);
        EXPECT_EQ(m_pair.server->setReceiveBufferSize(size).m_code, 0);
    }
    // Reads `count` bytes on another thread, slowly when asked.
    void startReader(size_t count, bool slowly)
    {
        m_reader = std::thread([this, count, slowly] {
            Clock::time_point start = Clock::now();
            char buffer[16384];
            while (m_received.size() < count && secondsSince(start) < 20) {
                uint64_t got = 0;
                NResult result = m_pair.server->receive(buffer, slowly ? 4096 : sizeof buffer, &got, nullptr);
                if (result.m_code == 0) {
                    m_received.append(buffer, size_t(got));
                    if (slowly)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                if (result.m_code != kNResultSocketEmpty)
                    break;
                (void)m_pair.server->pollReadWithTimeout(0.05);
            }
        });
    }

    nettest::Pair m_pair;
    NSmartPtr<NSocketOutputStream> m_stream;
    NSmartPtr<NIOLoop> m_loop;
    NSmartPtr<WriteRecorder> m_recorder;
    std::thread m_reader;
    std::string m_received;
};

TEST_F(OutputStreamTest, WriteSendsEverythingToASlowReader)
{
    shrinkBuffers(65536);
    std::string data = nTestPattern(2 << 20, 1);
    startReader(data.size(), true);
    EXPECT_EQ(m_stream->write(data.data(), data.size()).m_code, 0);
    m_reader.join();
    EXPECT_EQ(m_received.size(), data.size());
    EXPECT_TRUE(m_received == data);
    EXPECT_EQ(m_stream->totalBytesWritten(), data.size());
    EXPECT_EQ(m_stream->write(nullptr, 0).m_code, 0);
}

TEST_F(OutputStreamTest, GatheredWriteSendsEveryPieceInOrderThroughPartialSends)
{
    // More pieces than one system call takes, of every size (empty ones
    // too), to a slow reader: sends end in the middle of pieces.
    shrinkBuffers(65536);
    std::string data = nTestPattern(3 << 20, 2);
    std::vector<NOutputPiece> pieces;
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        size_t length = std::min(data.size() - at, size_t(i % 7 == 3 ? 0 : (i * 7919) % 90000 + 1));
        pieces.push_back(NOutputPiece { data.data() + at, length });
        at += length;
    }
    ASSERT_GT(pieces.size(), 64u);
    startReader(data.size(), true);
    EXPECT_EQ(m_stream->writeGathered(pieces.data(), pieces.size()).m_code, 0);
    m_reader.join();
    EXPECT_EQ(m_received.size(), data.size());
    EXPECT_TRUE(m_received == data);
    EXPECT_EQ(m_stream->totalBytesWritten(), data.size());
    EXPECT_EQ(m_stream->writeGathered(pieces.data(), 0).m_code, 0);
}

TEST_F(OutputStreamTest, WriteGivesUpWhenThePeerStopsReading)
{
    shrinkBuffers();
    m_stream->setTimeout(0.2);
    std::string data = nTestPattern(4 << 20, 2);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(m_stream->write(data.data(), data.size()).m_code, kNResultTimeout);
    EXPECT_GE(secondsSince(start), 0.19);
    // What went out stays out, and counted.
    EXPECT_GT(m_stream->totalBytesWritten(), 0u);
    EXPECT_LT(m_stream->totalBytesWritten(), data.size());
}

TEST_F(OutputStreamTest, CloseEndsAWaitingWrite)
{
    shrinkBuffers();
    std::atomic<int32_t> answer { 1 };
    std::atomic<bool> writing { false };
    std::string data = nTestPattern(4 << 20, 3);
    std::thread writer([&] {
        writing = true;
        answer = m_stream->write(data.data(), data.size()).m_code;
    });
    while (!writing)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Clock::time_point start = Clock::now();
    m_stream->close();
    writer.join();
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(answer.load(), kNResultCancelled);
    EXPECT_EQ(m_stream->write("x", 1).m_code, kNResultNotReady); // the socket is closed
}

TEST_F(OutputStreamTest, OneCompletionReportsEverythingQueued)
{
    std::string a = nTestPattern(1000, 4);
    std::string b = nTestPattern(70000, 5);
    std::string c = nTestPattern(3, 6);
    ASSERT_EQ(m_stream->writeAsync(m_loop, a.data(), a.size(), m_recorder->completion(&WriteRecorder::first)).m_code, 0);
    ASSERT_EQ(m_stream->writeAsync(m_loop, b.data(), b.size(), m_recorder->completion(&WriteRecorder::second)).m_code, 0);
    ASSERT_EQ(m_stream->writeAsync(m_loop, c.data(), c.size(), m_recorder->completion(&WriteRecorder::third)).m_code, 0);
    EXPECT_EQ(m_loop->sourceCount(), 1);
    startReader(a.size() + b.size() + c.size(), false);
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return !m_recorder->m_calls.empty(); }));
    (void)m_loop->run(0.05);
    EXPECT_EQ(m_recorder->m_calls, std::vector<std::string> { "third" });
    EXPECT_EQ(m_recorder->m_codes, std::vector<int32_t> { 0 });
    EXPECT_EQ(m_recorder->m_stream, static_cast<NOutputStream*>(m_stream.get()));
    EXPECT_EQ(m_recorder->m_thread, std::this_thread::get_id());
    EXPECT_EQ(m_loop->sourceCount(), 0);
    m_reader.join();
    EXPECT_TRUE(m_received == a + b + c);
    EXPECT_EQ(m_stream->totalBytesWritten(), a.size() + b.size() + c.size());
}

TEST_F(OutputStreamTest, LargeQueueDrainsThroughManyPartialSends)
{
    shrinkBuffers(65536);
    std::string data = nTestPattern(6 << 20, 7);
    ASSERT_EQ(m_stream->writeAsync(m_loop, data.data(), data.size(), m_recorder->completion(&WriteRecorder::first)).m_code, 0);
    data[0] ^= 1; // the bytes were copied: changing ours changes nothing
    data[0] ^= 1;
    startReader(data.size(), false);
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return !m_recorder->m_calls.empty(); }, 20));
    EXPECT_EQ(m_recorder->m_codes, std::vector<int32_t> { 0 });
    m_reader.join();
    EXPECT_EQ(m_received.size(), data.size());
    EXPECT_TRUE(m_received == data);
}

TEST_F(OutputStreamTest, CancelledBytesGoFirstAfterTheNextWrite)
{
    ASSERT_EQ(m_stream->writeAsync(m_loop, "early-", 6, m_recorder->completion(&WriteRecorder::first)).m_code, 0);
    m_stream->cancelAsyncWrite();
    EXPECT_EQ(m_loop->sourceCount(), 0);
    (void)m_loop->run(0.05);
    EXPECT_TRUE(m_recorder->m_calls.empty());
    ASSERT_EQ(m_stream->writeAsync(m_loop, "late", 4, m_recorder->completion(&WriteRecorder::second)).m_code, 0);
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return !m_recorder->m_calls.empty(); }));
    EXPECT_EQ(m_recorder->m_calls, std::vector<std::string> { "second" });
    EXPECT_EQ(nettest::receiveAll(m_pair.server, 10), "early-late");
}

TEST_F(OutputStreamTest, ClosingWithAWritePendingReportsTheClose)
{
    shrinkBuffers();
    std::string data = nTestPattern(4 << 20, 8);
    ASSERT_EQ(m_stream->writeAsync(m_loop, data.data(), data.size(), m_recorder->completion(&WriteRecorder::first)).m_code, 0);
    (void)m_loop->run(0.05); // some goes out, the rest waits for a reader
    EXPECT_TRUE(m_recorder->m_calls.empty());
    m_stream->close();
    m_stream->close(); // once is enough
    EXPECT_EQ(m_loop->sourceCount(), 0);
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return !m_recorder->m_calls.empty(); }));
    EXPECT_EQ(m_recorder->m_codes, std::vector<int32_t> { kNResultNotReady });
    EXPECT_EQ(m_recorder->m_thread, std::this_thread::get_id());
    EXPECT_EQ(m_stream->writeAsync(m_loop, "x", 1, m_recorder->completion(&WriteRecorder::second)).m_code, kNResultFail);
}

TEST_F(OutputStreamTest, APeerThatGoesAwayFailsTheWrite)
{
    shrinkBuffers();
    // Unread bytes at the peer's close make it reset the connection.
    uint64_t sent = 0;
    ASSERT_EQ(m_pair.client->send("unread", 6, &sent, nullptr).m_code, 0);
    ASSERT_EQ(m_pair.server->pollReadWithTimeout(2).m_code, 0);
    m_pair.server->close();
    std::string data = nTestPattern(4 << 20, 9);
    ASSERT_EQ(m_stream->writeAsync(m_loop, data.data(), data.size(), m_recorder->completion(&WriteRecorder::first)).m_code, 0);
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return !m_recorder->m_calls.empty(); }));
    ASSERT_EQ(m_recorder->m_codes.size(), 1u);
    EXPECT_LT(m_recorder->m_codes[0], 0);
    EXPECT_EQ(m_loop->sourceCount(), 0);
}

// Counts how often the stream closes its socket.
class CountingSocket : public NSocketPosix {
    N_CLASS(CountingSocket, NSocketPosix)
public:
    using NSocketPosix::NSocketPosix;
    void close() override
    {
        ++m_closes;
        NSocketPosix::close();
    }
    int m_closes = 0;
};

TEST(NSocketOutputStream, ClosesItsSocketOnceAndDescribesIt)
{
    nettest::Pair pair = nettest::connectedPair();
    ASSERT_TRUE(pair.client);
    NSmartPtr<CountingSocket> socket = NMakeObject<CountingSocket>(dup(pair.client->nativeHandle()), 6);
    NSmartPtr<NSocketOutputStream> stream;
    NSocketOutputStream::create(socket, stream);
    EXPECT_EQ(nettest::describe(stream), nettest::describe(socket));
    EXPECT_TRUE(NCast<MOutputStreamAsyncWrite>(stream.get()));
    stream->close();
    stream->cancel();
    EXPECT_EQ(socket->m_closes, 1);
    NSmartPtr<NSocket> kept;
    stream->socket(kept);
    EXPECT_EQ(kept.get(), static_cast<NSocket*>(socket.get())); // kept until the stream goes

    NSmartPtr<NSocketOutputStream> orphan;
    NSocketOutputStream::create(nullptr, orphan);
    EXPECT_EQ(orphan->write("x", 1).m_code, kNResultFail);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    EXPECT_EQ(orphan->writeAsync(loop, "x", 1, nullptr).m_code, kNResultFail);
}

} // namespace
