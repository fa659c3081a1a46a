#include "ZuShared/stream/NDataInputStream.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZuShared/collections/NData.h"

namespace {

TEST(NDataInputStream, ReadsInPiecesThenEnds)
{
    const uint8_t bytes[10] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    NSmartPtr<NDataInputStream> stream;
    NDataInputStream::withBytes(bytes, 10, stream);
    uint8_t out[4];
    struct Step {
        int32_t code;
        uint64_t got;
        uint8_t first;
    };
    const Step steps[] = { { 0, 4, 0 }, { 0, 4, 4 }, { 0, 2, 8 }, { kNResultEOF, 0, 0 } };
    for (const Step& step : steps) {
        uint64_t got = 77;
        out[0] = 0;
        EXPECT_EQ(stream->read(out, 4, &got).m_code, step.code);
        EXPECT_EQ(got, step.got);
        EXPECT_EQ(out[0], step.first);
    }
    // The end stays: a seek does not clear it, replacing the bytes does.
    ASSERT_EQ(stream->seek(3).m_code, 0);
    uint64_t got = 77;
    EXPECT_EQ(stream->read(out, 4, &got).m_code, kNResultEOF);
    EXPECT_EQ(got, 77u);
    stream->setBytes(bytes + 5, 5);
    EXPECT_EQ(stream->read(out, 4, &got).m_code, 0);
    EXPECT_EQ(out[0], 5);
}

TEST(NDataInputStream, SeekAndTell)
{
    NSmartPtr<NData> data;
    const uint8_t bytes[10] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    NData::withBytes(bytes, 10, data);
    NSmartPtr<NDataInputStream> stream;
    NDataInputStream::withData(data, stream);
    EXPECT_EQ(stream->seek(10).m_code, 0);
    EXPECT_EQ(stream->tell(), 10u);
    EXPECT_EQ(stream->seek(11).m_code, kNResultInvalidArguments);
    EXPECT_EQ(stream->tell(), 10u);
    ASSERT_EQ(stream->seek(7).m_code, 0);
    uint8_t out[8];
    uint64_t got = 0;
    ASSERT_EQ(stream->read(out, 8, &got).m_code, 0);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(stream->seekToEnd(), 10u);

    MStreamSeeking* seeking = NCast<MStreamSeeking>(stream.get());
    ASSERT_EQ(seeking, static_cast<MStreamSeeking*>(stream.get()));
    EXPECT_EQ(seeking->seek(2).m_code, 0);
    EXPECT_EQ(stream->tell(), 2u);
    EXPECT_EQ(NCast<NInputStream>(stream.get()), stream.get());
}

TEST(NDataInputStream, SourcesWithoutBytes)
{
    NSmartPtr<NDataInputStream> stream;
    NDataInputStream::withBytes(nullptr, 0, stream);
    uint8_t out[4];
    uint64_t got = 5;
    EXPECT_EQ(stream->read(out, 4, &got).m_code, kNResultFail);
    EXPECT_EQ(got, 5u);

    // An empty data is a source that has ended, not a missing one.
    NSmartPtr<NData> empty;
    NData::withBytes(nullptr, 0, empty);
    stream->setData(empty);
    EXPECT_EQ(stream->read(out, 4, &got).m_code, kNResultEOF);
    EXPECT_EQ(got, 0u);
}

TEST(NDataInputStream, NeverWaitsAndNeedsNoSource)
{
    const uint8_t bytes[2] = { 1, 2 };
    NSmartPtr<NDataInputStream> stream;
    NDataInputStream::withBytes(bytes, 2, stream);
    EXPECT_EQ(stream->wait(30).m_code, 0);
    EXPECT_EQ(stream->pollEvents(kNPollEventRead), kNPollEventRead);
    NSmartPtr<MRunLoopSource> source;
    stream->runLoopSource(source);
    EXPECT_FALSE(source);
    uint8_t out[2];
    uint64_t got = 0;
    EXPECT_EQ(stream->readFully(out, 2, &got).m_code, 0);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(stream->totalBytesRead(), 0u); // memory streams keep no statistics
}

} // namespace
