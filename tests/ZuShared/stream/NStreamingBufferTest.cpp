#include "ZuShared/stream/NStreamingBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NScriptedInputStream.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

Bytes randomPrefetchBytes(size_t n)
{
    std::mt19937 random(11);
    Bytes bytes(n);
    for (uint8_t& byte : bytes)
        byte = uint8_t(random());
    return bytes;
}

// Reads through wait() and read() until wait() gives up, for at most two
// seconds; answers what was read and the last wait's code.
Bytes drain(NStreamingBuffer* buffer, int32_t& lastWait)
{
    Bytes out;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        lastWait = buffer->wait(1).m_code;
        if (lastWait == kNResultSocketEmpty)
            continue;
        if (lastWait != 0)
            break;
        uint8_t chunk[1000];
        uint64_t got = 0;
        EXPECT_EQ(buffer->read(chunk, sizeof chunk, &got).m_code, 0);
        out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

// The ring is far smaller than the source, so the reader thread waits for
// the consumer again and again; every byte arrives once and in order, the
// last ones included.
TEST(NStreamingBuffer, PrefetchesEveryByteInOrder)
{
    Bytes bytes = randomPrefetchBytes(100000);
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    NSmartPtr<NDataInputStream> source;
    NDataInputStream::withData(data, source);
    NSmartPtr<NStreamingBuffer> buffer;
    NStreamingBuffer::create(source, 4096, buffer);
    int32_t lastWait = 0;
    EXPECT_EQ(drain(buffer, lastWait), bytes);
    EXPECT_EQ(lastWait, kNResultCancelled);
    buffer->close();
}

TEST(NStreamingBuffer, WaitAnswersWhatThereIs)
{
    NSmartPtr<NScriptedInputStream> source = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NStreamingBuffer> buffer;
    NStreamingBuffer::create(source, 64, buffer);
    EXPECT_EQ(buffer->wait(1).m_code, kNResultSocketEmpty);
    uint8_t chunk[16];
    uint64_t got = 99;
    EXPECT_EQ(buffer->read(chunk, sizeof chunk, &got).m_code, 0); // read never fails
    EXPECT_EQ(got, 0u);

    source->feed(Bytes { 1, 2, 3 });
    source->end();
    int32_t lastWait = 0;
    EXPECT_EQ(drain(buffer, lastWait), (Bytes { 1, 2, 3 }));
    EXPECT_EQ(lastWait, kNResultCancelled);
    EXPECT_TRUE(buffer->isClosed());
}

TEST(NStreamingBuffer, SourceFailureEndsPrefetching)
{
    NSmartPtr<NScriptedInputStream> source = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NStreamingBuffer> buffer;
    NStreamingBuffer::create(source, 64, buffer);
    source->fail(kNResultSocketResetByPeer);
    int32_t lastWait = 0;
    EXPECT_TRUE(drain(buffer, lastWait).empty());
    EXPECT_EQ(lastWait, kNResultCancelled);
}

TEST(NStreamingBuffer, CloseClosesTheSourceAndEndsTheThread)
{
    NSmartPtr<NScriptedInputStream> source = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NStreamingBuffer> buffer;
    NStreamingBuffer::create(source, 64, buffer);
    source->feed(Bytes { 9, 9 });
    buffer->close();
    EXPECT_TRUE(source->isClosed());
    EXPECT_EQ(buffer->wait(0).m_code, kNResultCancelled);
    buffer->close(); // a second close does nothing more
}

TEST(NStreamingBuffer, ForwardsPositionsToASeekingSource)
{
    Bytes bytes = randomPrefetchBytes(10);
    NSmartPtr<NDataInputStream> seeking;
    NDataInputStream::withBytes(bytes.data(), bytes.size(), seeking);
    NSmartPtr<NStreamingBuffer> buffer;
    NStreamingBuffer::create(seeking, 64, buffer);
    EXPECT_EQ(buffer->seekToEnd(), 10u);
    EXPECT_EQ(buffer->seek(11).m_code, kNResultInvalidArguments);
    buffer->close();

    NSmartPtr<NScriptedInputStream> plain = NMakeObject<NScriptedInputStream>();
    NStreamingBuffer::create(plain, 64, buffer);
    EXPECT_EQ(buffer->seek(0).m_code, kNResultFail);
    EXPECT_EQ(buffer->tell(), UINT64_MAX);
    EXPECT_EQ(buffer->seekToEnd(), UINT64_MAX);
    EXPECT_EQ(buffer->freePercent(), 100.0);
    EXPECT_NE(NCast<MStreamSeeking>(buffer), nullptr);
}

TEST(NStreamingBuffer, ReportsItsStatusWhenRead)
{
    NSmartPtr<NScriptedInputStream> source = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NStreamingBuffer> buffer;
    NStreamingBuffer::create(source, 64, buffer);
    NLogCapture log;
    uint8_t chunk[4];
    uint64_t got = 0;
    EXPECT_EQ(buffer->read(chunk, sizeof chunk, &got).m_code, 0);
    EXPECT_TRUE(log.contains("Buffer status diff 0, 0 Kb/sec")) << log.text();
}

} // namespace
