#include "transport/NUDPDestStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

class NUDPDestStreamTest : public ::testing::Test {
protected:
    NSmartPtr<NUDPDestStream> makeStream(uint64_t capacity = 0x20000)
    {
        return NMakeObject<NUDPDestStream>(&m_wake, m_writeCondition, 3, capacity);
    }

    NUDPWakeSignal m_wake;
    NSmartPtr<NCondition> m_writeCondition = NMakeObject<NCondition>();
};

namespace {

double nudpSecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST_F(NUDPDestStreamTest, WriteNeverRefusesBytesAndGrows)
{
    NSmartPtr<NUDPDestStream> stream = makeStream();
    std::vector<uint8_t> bytes(200000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 13);
    ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
    EXPECT_EQ(stream->bufferedBytes(), 200000u);
    EXPECT_EQ(stream->totalBytesWritten(), 200000u);

    // Taken out in packet-sized pieces, in order.
    std::vector<uint8_t> out;
    uint8_t piece[1366];
    for (;;) {
        uint64_t count = stream->take(piece, sizeof piece);
        if (!count)
            break;
        EXPECT_LE(count, sizeof piece);
        out.insert(out.end(), piece, piece + count);
    }
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(stream->bufferedBytes(), 0u);
}

TEST_F(NUDPDestStreamTest, FreeSpaceAndPriority)
{
    NSmartPtr<NUDPDestStream> stream = makeStream(16);
    EXPECT_EQ(stream->hasFreeSpace().m_code, 0);
    uint8_t bytes[16] = {};
    ASSERT_EQ(stream->write(bytes, 16).m_code, 0);
    EXPECT_EQ(stream->hasFreeSpace().m_code, kNResultSocketInProgress);
    uint8_t piece[4];
    EXPECT_EQ(stream->take(piece, 4), 4u);
    EXPECT_EQ(stream->hasFreeSpace().m_code, 0);

    EXPECT_EQ(stream->priority(), 5);
    stream->setPriority(9);
    EXPECT_EQ(stream->priority(), 9);
    EXPECT_EQ(stream->channel(), 3);
}

TEST_F(NUDPDestStreamTest, InterfacesByName)
{
    NSmartPtr<NUDPDestStream> stream = makeStream();
    MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(stream.get());
    MStreamPriority* priority = NCast<MStreamPriority>(stream.get());
    MOutputStreamFlush* flush = NCast<MOutputStreamFlush>(stream.get());
    ASSERT_TRUE(info && priority && flush);
    EXPECT_NE(NCast<NOutputStream>(stream.get()), nullptr);
    priority->setPriority(11);
    EXPECT_EQ(stream->priority(), 11);
    uint8_t byte = 1;
    ASSERT_EQ(stream->write(&byte, 1).m_code, 0);
    EXPECT_EQ(info->bufferedBytes(), 1u);
    // Cancelling is closing.
    NCast<MCancellable>(stream.get())->cancel();
    EXPECT_TRUE(stream->isClosed());
    EXPECT_EQ(flush->flush().m_code, kNResultCancelled);
}

TEST_F(NUDPDestStreamTest, WaitUntilBufferedBelow)
{
    NSmartPtr<NUDPDestStream> stream = makeStream();
    std::vector<uint8_t> bytes(5000);
    ASSERT_EQ(stream->write(bytes.data(), 5000).m_code, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->waitUntilBufferedBelow(1000, 0).m_code, kNResultSocketInProgress);
    EXPECT_LT(nudpSecondsSince(start), 0.5);
    EXPECT_EQ(stream->waitUntilBufferedBelow(5000, 0).m_code, 0);

    // The sender taking bytes wakes a waiting producer before its time is up.
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<uint8_t> piece(4500);
        (void)stream->take(piece.data(), piece.size());
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->waitUntilBufferedBelow(1000, 5000000).m_code, 0);
    EXPECT_LT(nudpSecondsSince(start), 4.0);
    taker.join();
    EXPECT_EQ(stream->bufferedBytes(), 500u);
    EXPECT_EQ(stream->waitUntilBufferedBelow(1000, 0).m_code, 0);

    // A waiter is released by close.
    ASSERT_EQ(stream->write(bytes.data(), 5000).m_code, 0);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stream->close();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->waitUntilBufferedBelow(1000, 5000000).m_code, kNResultCancelled);
    EXPECT_LT(nudpSecondsSince(start), 4.0);
    closer.join();
    EXPECT_EQ(stream->waitUntilBufferedBelow(100000, 0).m_code, kNResultCancelled);
}

TEST_F(NUDPDestStreamTest, FlushWaitsForTheSenderOrFailsWhenClosed)
{
    NSmartPtr<NUDPDestStream> stream = makeStream();
    EXPECT_EQ(stream->flush().m_code, 0);
    std::vector<uint8_t> bytes(3000);
    ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<uint8_t> piece(3000);
        (void)stream->take(piece.data(), piece.size());
    });
    EXPECT_EQ(stream->flush().m_code, 0);
    taker.join();

    // The sender stopped with bytes left: flush reports it instead of waiting.
    ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
    stream->close();
    EXPECT_EQ(stream->flush().m_code, kNResultCancelled);
}

// Bytes written into an empty stream wake the sender; more bytes behind
// bytes it has not taken yet do not (it is taking them, or waiting for the
// window); a closed stream wakes nobody.
TEST_F(NUDPDestStreamTest, WritesWakeTheSenderUntilClosed)
{
    NSmartPtr<NUDPDestStream> stream = makeStream();
    NMutexInlineRec mutex;
    uint8_t byte = 7;
    ASSERT_EQ(stream->write(&byte, 1).m_code, 0);
    {
        // Raised before the sender sleeps: the sleep does not happen.
        NMutexLocker locker(mutex);
        auto start = std::chrono::steady_clock::now();
        m_wake.wait(mutex, 5.0);
        EXPECT_LT(nudpSecondsSince(start), 1.0);
    }
    ASSERT_EQ(stream->write(&byte, 1).m_code, 0);
    {
        NMutexLocker locker(mutex);
        auto start = std::chrono::steady_clock::now();
        m_wake.wait(mutex, 0.05);
        EXPECT_GE(nudpSecondsSince(start), 0.04) << "the stream was not empty";
    }
    uint8_t taken[2];
    ASSERT_EQ(stream->take(taken, sizeof taken), 2u);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)stream->write(&byte, 1);
    });
    {
        NMutexLocker locker(mutex);
        auto start = std::chrono::steady_clock::now();
        m_wake.wait(mutex, 5.0);
        EXPECT_LT(nudpSecondsSince(start), 4.0);
    }
    writer.join();

    ASSERT_EQ(stream->take(taken, sizeof taken), 1u);
    stream->close();
    EXPECT_EQ(stream->write(&byte, 1).m_code, kNResultCancelled);
    EXPECT_EQ(stream->bufferedBytes(), 0u);
    {
        // A closed stream is detached: its writes no longer raise the signal.
        NMutexLocker locker(mutex);
        auto start = std::chrono::steady_clock::now();
        m_wake.wait(mutex, 0.05);
        EXPECT_GE(nudpSecondsSince(start), 0.04);
    }
}

// The signal is raised, and the writers woken, after the lock the woken
// thread takes is let go. A raise or a take racing the sleeper's last look
// is never lost: every round ends long before its five-second wait would.
TEST_F(NUDPDestStreamTest, WakeUpsRacingTheSleeperAreNeverLost)
{
    NMutexInlineRec mutex;
    std::atomic<int> round { 0 };
    constexpr int kRounds = 500;
    std::thread raiser([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (round.load() == i)
                std::this_thread::yield();
            m_wake.raise();
        }
    });
    double slowest = 0;
    for (int i = 0; i < kRounds; ++i) {
        NMutexLocker locker(mutex);
        auto start = std::chrono::steady_clock::now();
        round.store(i + 1);
        m_wake.wait(mutex, 5.0);
        slowest = std::max(slowest, nudpSecondsSince(start));
    }
    raiser.join();
    EXPECT_LT(slowest, 1.0);

    NSmartPtr<NUDPDestStream> stream = makeStream(4096);
    std::vector<uint8_t> bytes(4096);
    std::atomic<bool> done { false };
    std::thread taker([&] {
        std::vector<uint8_t> piece(4096);
        uint8_t* buffers[1] = { piece.data() };
        uint32_t lengths[1] = {};
        while (!done.load()) {
            if (!stream->takePackets(buffers, lengths, 1, piece.size()))
                std::this_thread::yield();
        }
    });
    slowest = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
        auto start = std::chrono::steady_clock::now();
        while (stream->bufferedBytes() > 0)
            ASSERT_NE(stream->waitUntilBufferedBelow(0, 5000000).m_code, kNResultCancelled);
        slowest = std::max(slowest, nudpSecondsSince(start));
    }
    done.store(true);
    taker.join();
    EXPECT_LT(slowest, 1.0);
}

// A sending pass takes many packets under one hold of the stream's mutex:
// whole payloads but the last, in order, at most as many as asked for, and a
// writer waiting for room is let on.
TEST_F(NUDPDestStreamTest, TakesPacketsTogether)
{
    NSmartPtr<NUDPDestStream> stream = makeStream(8 * 1366);
    std::vector<uint8_t> bytes(5 * 1366 + 7);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + (i >> 9));
    ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);

    std::vector<std::vector<uint8_t>> pieces(8, std::vector<uint8_t>(1366));
    uint8_t* buffers[8];
    for (int i = 0; i < 8; ++i)
        buffers[i] = pieces[size_t(i)].data();
    uint32_t lengths[8] = {};
    EXPECT_EQ(stream->takePackets(buffers, lengths, 2, 1366), 2u) << "no more than asked for";
    EXPECT_EQ(stream->takePackets(buffers + 2, lengths + 2, 6, 1366), 4u);
    EXPECT_EQ(stream->takePackets(buffers, lengths, 6, 1366), 0u);
    std::vector<uint8_t> out;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(lengths[i], i < 5 ? 1366u : 7u);
        out.insert(out.end(), buffers[i], buffers[i] + lengths[i]);
    }
    EXPECT_EQ(out, bytes);

    int32_t priority = 0;
    uint64_t buffered = 1;
    stream->setPriority(9);
    stream->peek(&priority, &buffered);
    EXPECT_EQ(priority, 9);
    EXPECT_EQ(buffered, 0u);

    // A writer waiting for the stream to fall to its mark is woken by a take
    // that brings it there.
    std::vector<uint8_t> full(6 * 1366, 0x5a);
    ASSERT_EQ(stream->write(full.data(), full.size()).m_code, 0);
    std::atomic<int> waited { 1 };
    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] { waited = stream->waitUntilBufferedBelow(2 * 1366, 5000000).m_code; });
    // A take before the writer waits finds the stream at its mark, which
    // ends the wait at once as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stream->takePackets(buffers, lengths, 4, 1366), 4u);
    writer.join();
    EXPECT_EQ(waited.load(), 0);
    EXPECT_LT(nudpSecondsSince(start), 2.0);
}
