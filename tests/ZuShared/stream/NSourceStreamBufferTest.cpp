#include "ZuShared/stream/NSourceStreamBuffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/NScriptedInputStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct ThresholdFixture {
    NSmartPtr<NScriptedInputStream> source = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NSourceStreamBuffer> buffer;
    uint8_t out[256];
    uint64_t got = 0;

    ThresholdFixture(uint64_t size, uint64_t threshold)
    {
        NSourceStreamBuffer::create(source, size, buffer);
        buffer->setThreshold(threshold);
    }
    int32_t read() { return buffer->read(out, sizeof out, &got).m_code; }
};

TEST(NSourceStreamBuffer, HoldsBytesBackUntilTheThreshold)
{
    ThresholdFixture f(256, 100);
    f.source->feed(Bytes(60, 1));
    EXPECT_EQ(f.read(), kNResultSocketEmpty);
    EXPECT_EQ(f.got, 0u);
    EXPECT_EQ(f.buffer->wait(0).m_code, kNResultSocketEmpty);
    f.source->feed(Bytes(39, 2));
    EXPECT_EQ(f.read(), kNResultSocketEmpty);
    f.source->feed(Bytes(41, 3));
    EXPECT_EQ(f.buffer->wait(0).m_code, 0);
    ASSERT_EQ(f.read(), 0);
    // One source read fills as much of the ring as it can, so all that
    // had arrived is there.
    EXPECT_EQ(f.got, 140u);
    EXPECT_EQ(f.out[59], 1);
    EXPECT_EQ(f.out[60], 2);
    EXPECT_EQ(f.out[99], 3);
}

TEST(NSourceStreamBuffer, ThresholdAboveTheCapacityCountsAsTheCapacity)
{
    ThresholdFixture f(16, 100);
    f.source->feed(Bytes(40, 7));
    ASSERT_EQ(f.read(), 0);
    EXPECT_EQ(f.got, 16u);
}

// At the end of the source what has gathered below the threshold is still
// handed out, then the end is answered.
TEST(NSourceStreamBuffer, EndHandsOutTheRestFirst)
{
    ThresholdFixture f(256, 100);
    f.source->feed(Bytes(50, 5));
    f.source->end();
    EXPECT_EQ(f.buffer->wait(0).m_code, 0);
    ASSERT_EQ(f.read(), 0);
    EXPECT_EQ(f.got, 50u);
    EXPECT_EQ(f.read(), kNResultEOF);
    EXPECT_EQ(f.buffer->wait(0).m_code, kNResultEOF);
}

TEST(NSourceStreamBuffer, PassesSourceFailuresThrough)
{
    ThresholdFixture f(64, 1);
    f.source->fail(kNResultSocketResetByPeer);
    EXPECT_EQ(f.read(), kNResultSocketResetByPeer);
    EXPECT_EQ(f.buffer->wait(0).m_code, kNResultSocketResetByPeer);
}

TEST(NSourceStreamBuffer, ClosedBufferAnswersCancelledFromWait)
{
    ThresholdFixture f(64, 4);
    f.source->feed(Bytes(2, 1));
    f.buffer->close();
    EXPECT_EQ(f.buffer->wait(0).m_code, kNResultCancelled);
}

} // namespace
