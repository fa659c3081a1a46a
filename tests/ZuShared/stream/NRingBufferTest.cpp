#include "ZuShared/stream/NRingBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "tests/support/NLogCapture.h"

namespace {

std::vector<uint8_t> sequence(size_t count, uint8_t first)
{
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<uint8_t> drain(NRingBuffer& ring, size_t count)
{
    std::vector<uint8_t> bytes(count);
    EXPECT_EQ(ring.read(bytes.data(), count), count);
    return bytes;
}

void expectInvariant(const NRingBuffer& ring)
{
    EXPECT_LE(ring.m_count, ring.m_capacity);
    if (ring.m_capacity) {
        EXPECT_EQ(ring.m_writeOffset, (ring.m_readOffset + ring.m_count) % ring.m_capacity);
    }
}

TEST(NRingBuffer, RoundUpCapacity)
{
    struct Case {
        uint64_t n;
        uint64_t capacity;
    };
    const Case cases[] = {
        { 0, 8 }, { 1, 8 }, { 8, 8 }, { 9, 16 }, { 15, 16 }, { 1024, 1024 }, { 1025, 2048 },
        { uint64_t(1) << 63, uint64_t(1) << 63 }, { (uint64_t(1) << 63) + 1, 0 }, { UINT64_MAX, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(NRingBuffer::roundUpCapacity(c.n), c.capacity) << c.n;
}

TEST(NRingBuffer, GrowsToPowersOfTwoKeepingTheOrder)
{
    NRingBuffer ring;
    EXPECT_FALSE(ring.isAllocated());
    std::vector<uint8_t> first = sequence(5, 1);
    ASSERT_EQ(ring.write(first.data(), first.size()).m_code, 0);
    EXPECT_TRUE(ring.isAllocated());
    EXPECT_EQ(ring.capacity(), 8u);
    EXPECT_EQ(ring.size(), 5u);

    std::vector<uint8_t> second = sequence(10, 6);
    ASSERT_EQ(ring.write(second.data(), second.size()).m_code, 0);
    EXPECT_EQ(ring.capacity(), 16u);
    EXPECT_EQ(ring.size(), 15u);
    expectInvariant(ring);
    EXPECT_EQ(drain(ring, 15), sequence(15, 1));
    EXPECT_EQ(ring.size(), 0u);
}

TEST(NRingBuffer, ResizeBelowTheContentIsIgnored)
{
    NRingBuffer ring;
    std::vector<uint8_t> bytes = sequence(20, 0);
    ASSERT_EQ(ring.write(bytes.data(), bytes.size()).m_code, 0);
    EXPECT_EQ(ring.capacity(), 32u);
    {
        NLogCapture log;
        EXPECT_EQ(ring.resize(10).m_code, 0); // rounds to 16, below the 20 stored
        EXPECT_TRUE(log.contains("trying to resize lower, ignoring"));
    }
    EXPECT_EQ(ring.capacity(), 32u);
    EXPECT_EQ(drain(ring, 20), bytes);

    NRingBuffer small;
    std::vector<uint8_t> five = sequence(5, 40);
    ASSERT_EQ(small.write(five.data(), five.size()).m_code, 0);
    ASSERT_EQ(small.write(five.data(), 0).m_code, 0);
    ASSERT_EQ(small.resize(64).m_code, 0);
    EXPECT_EQ(small.capacity(), 64u);
    ASSERT_EQ(small.resize(4).m_code, 0); // rounds to 8: the content fits, so it shrinks
    EXPECT_EQ(small.capacity(), 8u);
    EXPECT_EQ(drain(small, 5), five);
}

TEST(NRingBuffer, WrapsAroundTheEnd)
{
    NRingBuffer ring(8);
    EXPECT_EQ(ring.capacity(), 8u);
    std::vector<uint8_t> six = sequence(6, 10);
    ASSERT_EQ(ring.write(six.data(), 6).m_code, 0);
    EXPECT_EQ(drain(ring, 4), sequence(4, 10));
    // Two left at offsets 4 and 5; five more wrap to offsets 6, 7, 0, 1, 2.
    std::vector<uint8_t> five = sequence(5, 16);
    ASSERT_EQ(ring.write(five.data(), 5).m_code, 0);
    EXPECT_EQ(ring.capacity(), 8u);
    EXPECT_EQ(ring.m_writeOffset, 3u);
    EXPECT_EQ(ring.contiguousReadable(), 4u);
    EXPECT_EQ(ring.contiguousFree(), 1u);
    expectInvariant(ring);
    EXPECT_EQ(drain(ring, 7), sequence(7, 14));
    expectInvariant(ring);
}

TEST(NRingBuffer, ContiguousPiecesAndCommit)
{
    NRingBuffer ring(16);
    EXPECT_EQ(ring.contiguousFree(), 16u);
    EXPECT_EQ(ring.contiguousReadable(), 0u);
    std::vector<uint8_t> bytes = sequence(16, 0);
    std::copy(bytes.begin(), bytes.begin() + 12, ring.writePointer());
    ring.commitWrite(12);
    EXPECT_EQ(ring.size(), 12u);
    EXPECT_EQ(ring.contiguousFree(), 4u);
    ring.consume(10);
    EXPECT_EQ(*ring.readPointer(), 10);
    // Free space now wraps: 4 at the end, then 10 at the start.
    EXPECT_EQ(ring.freeSpace(), 14u);
    EXPECT_EQ(ring.contiguousFree(), 4u);
    ring.commitWrite(4);
    EXPECT_EQ(ring.m_writeOffset, 0u);
    EXPECT_EQ(ring.contiguousFree(), 10u);
    // Full: nothing free, the readable part stops at the end of the storage.
    ring.commitWrite(10);
    EXPECT_EQ(ring.size(), 16u);
    EXPECT_EQ(ring.contiguousFree(), 0u);
    EXPECT_EQ(ring.contiguousReadable(), 6u);
    expectInvariant(ring);
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_TRUE(ring.isAllocated());
}

TEST(NRingBuffer, OversizedRequestsKeepTheInvariant)
{
    NRingBuffer ring(8);
    std::vector<uint8_t> three = sequence(3, 1);
    ASSERT_EQ(ring.write(three.data(), 3).m_code, 0);
    uint8_t out[16] = {};
    EXPECT_EQ(ring.read(out, 16), 3u);
    EXPECT_EQ(ring.size(), 0u);
    ring.consume(5);
    EXPECT_EQ(ring.size(), 0u);
    ring.commitWrite(100);
    EXPECT_EQ(ring.size(), 8u);
    expectInvariant(ring);
    EXPECT_EQ(ring.write(three.data(), UINT64_MAX).m_code, kNResultOverflow);
    EXPECT_EQ(ring.size(), 8u);
    EXPECT_EQ(ring.resize(UINT64_MAX).m_code, kNResultOverflow);
    EXPECT_EQ(ring.capacity(), 8u);
}

// Random writes and reads against a plain queue.
TEST(NRingBuffer, MatchesAQueueUnderRandomTraffic)
{
    std::mt19937 random(7);
    NRingBuffer ring;
    std::vector<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 5000; ++step) {
        if (random() % 2) {
            std::vector<uint8_t> chunk(random() % 40);
            for (uint8_t& b : chunk)
                b = next++;
            ASSERT_EQ(ring.write(chunk.data(), chunk.size()).m_code, 0);
            model.insert(model.end(), chunk.begin(), chunk.end());
        } else {
            size_t count = random() % 50;
            std::vector<uint8_t> out(count);
            size_t got = size_t(ring.read(out.data(), count));
            ASSERT_EQ(got, std::min(count, model.size()));
            out.resize(got);
            ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
            model.erase(model.begin(), model.begin() + long(got));
        }
        ASSERT_EQ(ring.size(), model.size());
        expectInvariant(ring);
    }
}

} // namespace
