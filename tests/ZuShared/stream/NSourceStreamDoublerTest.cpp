#include "ZuShared/stream/NSourceStreamDoubler.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NDoublerInputStream.h"
#include "tests/support/NScriptedInputStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads through the doubler and the second reader in turns of random sizes:
// the second reader sees exactly what the first read, once and in order.
TEST(NSourceStreamDoubler, SecondReaderSeesEveryByteOnce)
{
    std::mt19937 random(5);
    Bytes bytes(5000);
    for (uint8_t& byte : bytes)
        byte = uint8_t(random());
    NSmartPtr<NDataInputStream> source;
    NDataInputStream::withBytes(bytes.data(), bytes.size(), source);
    NSmartPtr<NSourceStreamDoubler> doubler;
    NSourceStreamDoubler::create(source, doubler);
    NSmartPtr<NDoublerInputStream> second;
    NDoublerInputStream::create(doubler, second);

    EXPECT_EQ(doubler->hasRecordedData().m_code, kNResultFail);
    EXPECT_EQ(second->wait(5).m_code, kNResultSocketEmpty);
    Bytes first;
    Bytes copy;
    uint8_t chunk[300];
    for (;;) {
        uint64_t got = 0;
        NResult result = doubler->read(chunk, 1 + random() % sizeof chunk, &got);
        if (result.m_code == kNResultEOF)
            break;
        ASSERT_EQ(result.m_code, 0);
        first.insert(first.end(), chunk, chunk + got);
        EXPECT_EQ(doubler->hasRecordedData().m_code, got ? 0 : kNResultFail);
        if (random() % 3 == 0)
            continue; // let the record grow
        EXPECT_EQ(second->wait(0).m_code, copy.size() < first.size() ? 0 : kNResultSocketEmpty);
        uint64_t taken = 0;
        ASSERT_EQ(second->read(chunk, 1 + random() % sizeof chunk, &taken).m_code, 0);
        copy.insert(copy.end(), chunk, chunk + taken);
    }
    for (;;) {
        uint64_t taken = 0;
        ASSERT_EQ(second->read(chunk, sizeof chunk, &taken).m_code, 0);
        if (!taken)
            break;
        copy.insert(copy.end(), chunk, chunk + taken);
    }
    EXPECT_EQ(first, bytes);
    EXPECT_EQ(copy, bytes);
    EXPECT_EQ(second->wait(0).m_code, kNResultSocketEmpty);
}

TEST(NSourceStreamDoubler, RecordsOnlySuccessfulReads)
{
    NSmartPtr<NScriptedInputStream> source = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NSourceStreamDoubler> doubler;
    NSourceStreamDoubler::create(source, doubler);
    uint8_t chunk[8];
    uint64_t got = 0;
    EXPECT_EQ(doubler->read(chunk, sizeof chunk, &got).m_code, kNResultSocketEmpty);
    EXPECT_EQ(doubler->wait(0).m_code, kNResultSocketEmpty);
    source->feed(Bytes { 1, 2 });
    EXPECT_EQ(doubler->wait(0).m_code, 0);
    ASSERT_EQ(doubler->read(chunk, sizeof chunk, &got).m_code, 0);
    EXPECT_EQ(got, 2u);
    source->fail(kNResultSocketBrokenPipe);
    EXPECT_EQ(doubler->read(chunk, sizeof chunk, &got).m_code, kNResultSocketBrokenPipe);

    NSmartPtr<NDoublerInputStream> second;
    NDoublerInputStream::create(doubler, second);
    uint64_t taken = 0;
    ASSERT_EQ(second->read(chunk, sizeof chunk, &taken).m_code, 0);
    EXPECT_EQ(Bytes(chunk, chunk + taken), (Bytes { 1, 2 }));
}

} // namespace
