#include "ZuShared/media/NMediaSampleBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBufferCVPB.h"
#include "ZuShared/media/NMediaSampleBufferPool.h"
#include "ZuShared/media/NMediaSamplesBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/media/PixelBuffer.h"
#include "tests/support/NAllocationHook.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<NMediaSample> stamped(double stamp, NMediaType* type = nullptr, uint64_t length = 0)
{
    NSmartPtr<NMediaSample> sample;
    std::vector<uint8_t> bytes(length);
    NMediaSample::createWithBytes(type, bytes.data(), length, 0, nullptr, stamp, sample);
    return sample;
}



} // namespace

class MediaPlatformTest : public ::testing::Test {
protected:
    void TearDown() override { (void)vmac::Machine::resetForTesting(); }
};

TEST(NMediaSampleBuffer, ByteOperations)
{
    NSmartPtr<NMediaSampleBuffer> buffer = NMakeObject<NMediaSampleBuffer>();
    EXPECT_EQ(buffer->length(), 0u);
    buffer->setBytes("abc", 3);
    buffer->appendByte('d');
    buffer->appendBytes("ef", 2);
    buffer->appendZeroBytes(2);
    ASSERT_EQ(buffer->length(), 8u);
    EXPECT_EQ(std::memcmp(buffer->bytes(), "abcdef\0\0", 8), 0);
    // Exact-size growth.
    EXPECT_EQ(buffer->capacity(), 8u);
    buffer->setLength(2);
    EXPECT_EQ(std::memcmp(buffer->bytes(), "ab", 2), 0);
    buffer->setBytes(nullptr, 5);
    EXPECT_EQ(buffer->length(), 5u);

    // From bytes: powers of two.
    NSmartPtr<NMediaSampleBuffer> copy = NMakeObject<NMediaSampleBuffer>("0123456789", 10);
    EXPECT_EQ(copy->capacity(), 16u);
    EXPECT_EQ(std::memcmp(copy->mutableBytes(), "0123456789", 10), 0);
}

TEST(NMediaSampleBufferPool, ReusesLastReturnedFirst)
{
    NSmartPtr<NMediaSampleBufferPool> pool;
    NMediaSampleBufferPool::create(pool);
    NSmartPtr<NMediaSampleBufferPooled> first;
    NSmartPtr<NMediaSampleBufferPooled> second;
    pool->getBuffer(first);
    pool->getBuffer(second);
    ASSERT_NE(first.get(), second.get());
    first->setLength(5000);
    NMediaSampleBufferPooled* firstAddress = first.get();
    first = nullptr;
    EXPECT_EQ(pool->waitingCount(), 1u);
    NSmartPtr<NMediaSampleBufferPooled> again;
    pool->getBuffer(again);
    EXPECT_EQ(again.get(), firstAddress);
    EXPECT_EQ(again->length(), 0u);
    // The memory of the earlier use stays.
    EXPECT_EQ(again->capacity(), 8192u);
    EXPECT_STREQ(again->className(), "NMediaSampleBufferPooled");
    EXPECT_TRUE(NCast<NMediaSampleBuffer>(again.get()));

    // Returned in the order 2, 1: handed out again as 1, 2.
    NMediaSampleBufferPooled* secondAddress = second.get();
    second = nullptr;
    again = nullptr;
    pool->getBuffer(first);
    pool->getBuffer(second);
    EXPECT_EQ(first.get(), firstAddress);
    EXPECT_EQ(second.get(), secondAddress);
}

TEST(NMediaSampleBufferPool, SteadyStateAllocatesNothing)
{
    if (!NAllocationHook::available())
        GTEST_SKIP() << "no allocation hook in this build";
    NSmartPtr<NMediaSampleBufferPool> pool;
    NMediaSampleBufferPool::create(pool);
    // Warm up: two buffers in flight, as a converter and its consumer.
    for (int i = 0; i < 4; ++i) {
        NSmartPtr<NMediaSampleBufferPooled> a;
        NSmartPtr<NMediaSampleBufferPooled> b;
        pool->getBuffer(a);
        pool->getBuffer(b);
        a->setLength(4096);
        b->setLength(4096);
    }
    uint64_t before = NAllocationHook::count();
    for (int i = 0; i < 100; ++i) {
        NSmartPtr<NMediaSampleBufferPooled> a;
        NSmartPtr<NMediaSampleBufferPooled> b;
        pool->getBuffer(a);
        pool->getBuffer(b);
        a->setLength(4096 - i);
        b->setLength(1000 + i);
        std::memset(a->mutableBytes(), i, a->length());
    }
    EXPECT_EQ(NAllocationHook::count(), before);
}

TEST(NMediaSampleBufferPool, LivesUntilLastBufferReturns)
{
    NSmartPtr<NMediaSampleBufferPool> pool;
    NMediaSampleBufferPool::create(pool);
    NSmartPtr<NMediaSampleBufferPooled> a;
    NSmartPtr<NMediaSampleBufferPooled> b;
    pool->getBuffer(a);
    pool->getBuffer(b);
    EXPECT_EQ(pool->retainCount(), 3);
    NMediaSampleBufferPool* raw = pool.get();
    pool = nullptr; // the owner lets go
    EXPECT_EQ(raw->retainCount(), 2);
    a->setLength(10);
    a = nullptr;
    EXPECT_EQ(raw->waitingCount(), 1u);
    EXPECT_EQ(raw->retainCount(), 1);
    // The last one takes the pool with it, and with it the waiting buffer;
    // the sanitizer reports a leak or a use after free otherwise.
    b = nullptr;
}

TEST(NMediaSampleBufferPool, ReturnsFromOtherThreads)
{
    NSmartPtr<NMediaSampleBufferPool> pool;
    NMediaSampleBufferPool::create(pool);
    std::vector<NSmartPtr<NMediaSampleBufferPooled>> buffers(64);
    for (auto& buffer : buffers)
        pool->getBuffer(buffer);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&buffers, t] {
            for (int i = t; i < 64; i += 4)
                buffers[i] = nullptr;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(pool->waitingCount(), 64u);
    EXPECT_EQ(pool->retainCount(), 1);
}

TEST_F(MediaPlatformTest, PixelBufferBufferLocksOnFirstRead)
{
    NSmartPtr<vmac::PixelBuffer> pixels;
    ASSERT_EQ(vmac::PixelBuffer::create(64, 4, vmac::kPixelFormatBGRA, pixels).m_code, 0);
    {
        NSmartPtr<NMediaSampleBufferCVPB> buffer = NMakeObject<NMediaSampleBufferCVPB>(pixels);
        EXPECT_FALSE(pixels->isLocked());
        // A pixel-buffer buffer reports length 0, and locks to say so.
        EXPECT_EQ(buffer->length(), 0u);
        EXPECT_TRUE(pixels->isLocked());
        const uint8_t* bytes = buffer->bytes();
        EXPECT_EQ(bytes, pixels->baseAddress());
        EXPECT_NE(bytes, nullptr);
        EXPECT_EQ(buffer->mutableBytes(), nullptr);
        NSmartPtr<NString> text;
        buffer->description(text);
        EXPECT_EQ(text->stdString(), "NMediaSampleBufferCVPB: ");
    }
    // Unlocked once, when the buffer went.
    EXPECT_FALSE(pixels->isLocked());

    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext(vmac::kFaultPixelBufferLock, -3, 1);
    NSmartPtr<NMediaSampleBufferCVPB> buffer = NMakeObject<NMediaSampleBufferCVPB>(pixels);
    EXPECT_EQ(buffer->lock().m_code, -3);
    // A later read tries again.
    const uint8_t* bytes = buffer->bytes();
    EXPECT_EQ(bytes, pixels->baseAddress());
    EXPECT_NE(bytes, nullptr);
    EXPECT_TRUE(pixels->isLocked());
}

TEST(NMediaSamplesBuffer, FirstInFirstOut)
{
    NSmartPtr<NMediaSamplesBuffer> queue = NMakeObject<NMediaSamplesBuffer>();
    NSmartPtr<NMediaSample> out;
    queue->popFirst(out);
    EXPECT_FALSE(out);
    EXPECT_EQ(queue->firstTimeStamp(), -1.0);
    EXPECT_EQ(queue->bufferedDuration(), 0.0);

    NSmartPtr<NMediaSample> a = stamped(1.0);
    NSmartPtr<NMediaSample> b = stamped(-1.0);
    queue->push(a);
    queue->push(b);
    EXPECT_EQ(queue->count(), 2u);
    EXPECT_EQ(queue->firstTimeStamp(), 1.0);
    queue->popFirst(out);
    EXPECT_EQ(out.get(), a.get());
    // The oldest has no stamp now.
    EXPECT_EQ(queue->firstTimeStamp(), -1.0);
    queue->push(a);
    queue->clear();
    EXPECT_EQ(queue->count(), 0u);
    queue->push(a);
    queue->reset();
    EXPECT_EQ(queue->count(), 0u);
    queue->setCountLimit(8);
    queue->setDurationLimit(0.5);
    EXPECT_EQ(queue->countLimit(), 8);
    EXPECT_EQ(queue->durationLimit(), 0.5);
}

TEST(NMediaSamplesBuffer, BufferedDuration)
{
    NSmartPtr<NMediaType> pcm;
    NMediaType::createPCM(2, 48000, 16, pcm);
    NSmartPtr<NMutableMediaType> noDepth;
    NMutableMediaType::createAudio(kNMediaTypePCM, noDepth);
    noDepth->setIntForKey(kNMediaTypeSampleRate, 48000);
    noDepth->setIntForKey(kNMediaTypeChannels, 2);
    NSmartPtr<NMutableMediaType> video;
    NMutableMediaType::createVideo(kNMediaTypeNVS, video);

    struct Case {
        const char* name;
        std::vector<NSmartPtr<NMediaSample>> samples;
        double expected;
    };
    const Case cases[] = {
        { "one pcm block", { stamped(0.0, pcm, 4096) }, 4096.0 / 192000.0 },
        { "pcm span", { stamped(1.0, pcm, 4096), stamped(1.5, pcm, 1920) }, 0.5 + 1920.0 / 192000.0 },
        { "no depth", { stamped(0.0, noDepth, 4096) }, 0.02 },
        { "video", { stamped(2.0, video, 100), stamped(2.25, video, 100) }, 0.25 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NMediaSamplesBuffer> queue = NMakeObject<NMediaSamplesBuffer>();
        for (const auto& sample : c.samples)
            queue->push(sample);
        EXPECT_DOUBLE_EQ(queue->bufferedDuration(), c.expected);
    }
}

TEST(NMediaJitterBuffer, OrdersByTimeStamp)
{
    NSmartPtr<NMediaJitterBuffer> jitter = NMakeObject<NMediaJitterBuffer>(0.1);
    NSmartPtr<NMediaSample> three = stamped(3);
    NSmartPtr<NMediaSample> one = stamped(1);
    NSmartPtr<NMediaSample> twoA = stamped(2);
    NSmartPtr<NMediaSample> twoB = stamped(2);
    for (NMediaSample* sample : { three.get(), one.get(), twoA.get(), twoB.get() })
        EXPECT_EQ(jitter->insert(sample).m_code, 0);
    EXPECT_EQ(jitter->count(), 4u);
    for (NMediaSample* expected : { one.get(), twoA.get(), twoB.get(), three.get() }) {
        NSmartPtr<NMediaSample> out;
        jitter->popFirst(out);
        EXPECT_EQ(out.get(), expected);
    }
    NSmartPtr<NMediaSample> out;
    jitter->popFirst(out);
    EXPECT_FALSE(out);
    EXPECT_EQ(jitter->delay(), 0.1);
}
