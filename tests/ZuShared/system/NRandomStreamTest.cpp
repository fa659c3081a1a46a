#include "ZuShared/system/NRandomStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NRandomStreamLinux.h"
#include "tests/support/NDescriptorsInUse.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NProcessUsage.h"

TEST(NRandomStream, FactoryGivesDistinctStreamsOverTheDevice)
{
    NSmartPtr<NRandomStream> first;
    NSmartPtr<NRandomStream> second;
    NRandomStream::newInstance(first);
    NRandomStream::newInstance(second);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_STREQ(first->className(), "NRandomStreamLinux");
    EXPECT_TRUE(NCast<NInputStream>(first));
    EXPECT_TRUE(static_cast<NRandomStreamLinux*>(first.get())->hasDevice());
    EXPECT_TRUE(static_cast<NRandomStreamLinux*>(second.get())->hasDevice());
    EXPECT_EQ(first->wait(0).m_code, 0);
    NSmartPtr<MRunLoopSource> source;
    first->runLoopSource(source);
    EXPECT_FALSE(source);

    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    NSmartPtr<NRandomStream> beyond;
    NRandomStream::newInstanceFrom(factory, 1, beyond);
    EXPECT_FALSE(beyond) << "one implementation only";
}

TEST(NRandomStream, ReadFullyDeliversEveryByteAndTheBytesDiffer)
{
    NSmartPtr<NRandomStream> stream;
    NRandomStream::newInstance(stream);
    ASSERT_TRUE(stream);
    uint8_t a[16];
    uint8_t b[16];
    uint64_t got = 0;
    ASSERT_EQ(stream->readFully(a, sizeof a, &got).m_code, 0);
    EXPECT_EQ(got, 16u);
    ASSERT_EQ(stream->readFully(b, sizeof b, &got).m_code, 0);
    EXPECT_EQ(got, 16u);
    // Two equal 128-bit draws would mean the device is not read at all.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);

    // A large draw uses every byte value: a stuck or zero-filled buffer fails.
    uint8_t large[65536];
    ASSERT_EQ(stream->readFully(large, sizeof large, &got).m_code, 0);
    EXPECT_EQ(got, sizeof large);
    std::set<uint8_t> seen(large, large + sizeof large);
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_EQ(stream->totalBytesRead(), 32u + sizeof large);
}

TEST(NRandomStream, WithoutADeviceEveryReadFails)
{
    NLogCapture log;
    NSmartPtr<NRandomStreamLinux> stream
        = NMakeObject<NRandomStreamLinux>("/nonexistent/urandom", "/nonexistent/random");
    EXPECT_TRUE(log.contains("error opening system RNG.")) << log.text();
    EXPECT_FALSE(stream->hasDevice());
    EXPECT_EQ(stream->wait(1.0).m_code, -1);
    uint8_t buffer[4] = { 1, 2, 3, 4 };
    uint64_t got = 77;
    EXPECT_EQ(stream->read(buffer, sizeof buffer, &got).m_code, -1);
    EXPECT_EQ(got, 77u) << "count untouched";
    EXPECT_EQ(stream->readFully(buffer, sizeof buffer, &got).m_code, -1);
}

TEST(NRandomStream, FallsBackToTheSecondDevice)
{
    NSmartPtr<NRandomStreamLinux> stream = NMakeObject<NRandomStreamLinux>("/nonexistent/urandom", "/dev/urandom");
    EXPECT_TRUE(stream->hasDevice());
    uint8_t buffer[8];
    uint64_t got = 0;
    EXPECT_EQ(stream->readFully(buffer, sizeof buffer, &got).m_code, 0);
    EXPECT_EQ(got, 8u);
}

TEST(NRandomStream, ADeviceThatEndsFailsTheRead)
{
    // /dev/null opens and reads nothing: the read is a failure, not an end.
    NLogCapture log;
    NSmartPtr<NRandomStreamLinux> stream = NMakeObject<NRandomStreamLinux>("/dev/null", nullptr);
    ASSERT_TRUE(stream->hasDevice());
    uint8_t buffer[8];
    uint64_t got = 5;
    EXPECT_EQ(stream->read(buffer, sizeof buffer, &got).m_code, -1);
    EXPECT_EQ(got, 5u);
    EXPECT_TRUE(log.contains("error reading from /dev/random")) << log.text();
}

// The factory's stream takes no descriptor: made and read with every
// descriptor of the process in use (a flood of connections), it still
// gives its bytes; each encrypted stream has one of its own.
TEST(NRandomStream, TheFactorysStreamNeedsNoDescriptor)
{
    int64_t before = NProcessUsage::now().descriptors;
    NSmartPtr<NRandomStream> held;
    NRandomStream::newInstance(held);
    ASSERT_TRUE(held);
    EXPECT_EQ(NProcessUsage::now().descriptors, before);

    uint8_t bytes[32] = {};
    uint64_t got = 0;
    int32_t read = -1;
    ASSERT_NO_FATAL_FAILURE(
        withEveryDescriptorInUse([&] { read = held->readFully(bytes, sizeof bytes, &got).m_code; }));
    EXPECT_EQ(read, 0);
    EXPECT_EQ(got, sizeof bytes);
}
