#include "ZuShared/stream/NInputStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "tests/support/NScriptedInputStream.h"

namespace {

std::vector<uint8_t> countingBytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), uint8_t(0));
    return bytes;
}

TEST(NInputStream, CastsAndCancelIsClose)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    EXPECT_EQ(NCast<NInputStream>(stream.get()), stream.get());
    EXPECT_EQ(NCast<NStream>(stream.get()), stream.get());
    MCancellable* cancellable = NCast<MCancellable>(stream.get());
    ASSERT_TRUE(cancellable);
    MRunLoopSourcePoll* polled = NCast<MRunLoopSourcePoll>(stream.get());
    ASSERT_EQ(polled, static_cast<MRunLoopSourcePoll*>(stream.get()));
    EXPECT_EQ(NCast<MRunLoopSource>(stream.get()), static_cast<MRunLoopSource*>(polled));
    EXPECT_STREQ(stream->className(), "NScriptedInputStream");
    EXPECT_EQ(stream->timeout(), 60.0);
    EXPECT_FALSE(stream->isClosed());
    cancellable->cancel();
    EXPECT_TRUE(stream->isClosed());
    EXPECT_EQ(stream->wait(0).m_code, kNResultCancelled);
}

TEST(NInputStream, PollEventsMapsTheWait)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    EXPECT_EQ(stream->pollEvents(kNPollEventWrite), kNPollEventError);
    EXPECT_EQ(stream->pollEvents(kNPollEventRead), 0u);
    stream->feed(countingBytes(3));
    EXPECT_EQ(stream->pollEvents(kNPollEventRead), kNPollEventRead);
    uint8_t out[3];
    uint64_t got = 0;
    ASSERT_EQ(stream->read(out, 3, &got).m_code, 0);
    stream->end();
    EXPECT_EQ(stream->pollEvents(kNPollEventRead | kNPollEventWrite), kNPollEventEnd);
    NSmartPtr<NScriptedInputStream> failing = NMakeObject<NScriptedInputStream>();
    failing->fail(kNResultSocketResetByPeer);
    EXPECT_EQ(failing->pollEvents(kNPollEventRead), kNPollEventError);
}

TEST(NInputStream, ReadFullyOfNothingDoesNotRead)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    uint64_t got = 99;
    EXPECT_EQ(stream->readFully(nullptr, 0, &got).m_code, 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream->readCalls(), 0);
}

TEST(NInputStream, ReadFullyCollectsPiecesThatArriveLater)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    stream->setChunkLimit(3);
    std::vector<uint8_t> bytes = countingBytes(20);
    std::thread feeder([&] {
        for (size_t at = 0; at < bytes.size(); at += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            stream->feed(bytes.data() + at, 5);
        }
    });
    std::vector<uint8_t> out(20);
    uint64_t got = 0;
    EXPECT_EQ(stream->readFully(out.data(), 20, &got).m_code, 0);
    feeder.join();
    EXPECT_EQ(got, 20u);
    EXPECT_EQ(out, bytes);
}

TEST(NInputStream, ReadFullyEndingEarlyKeepsWhatItRead)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    stream->feed(countingBytes(10));
    stream->end();
    std::vector<uint8_t> out(20);
    uint64_t got = 0;
    EXPECT_EQ(stream->readFully(out.data(), 20, &got).m_code, kNResultEOF);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 10), countingBytes(10));
}

TEST(NInputStream, ReadFullyClosedFromAnotherThreadAnswersCancelled)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    stream->feed(countingBytes(4));
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stream->close();
    });
    std::vector<uint8_t> out(20);
    uint64_t got = 12345;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->readFully(out.data(), 20, &got).m_code, kNResultCancelled);
    closer.join();
    EXPECT_EQ(got, 12345u);
    // The close woke the wait; the 60 s time-out did not run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(NInputStream, ReadFullyTimesOutWhenNothingComes)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    stream->setTimeout(0.05);
    stream->feed(countingBytes(2));
    std::vector<uint8_t> out(8);
    uint64_t got = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->readFully(out.data(), 8, &got).m_code, kNResultTimeout);
    EXPECT_EQ(got, 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// A stream that claims readiness but never gives a byte cannot keep
// readFully turning past its time-out.
TEST(NInputStream, ReadFullyGivesUpOnAStreamThatNeverProgresses)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    stream->setTimeout(0.02);
    stream->setStuck(true);
    uint8_t out[4];
    uint64_t got = 7;
    EXPECT_EQ(stream->readFully(out, 4, &got).m_code, kNResultTimeout);
    EXPECT_EQ(got, 0u);
}

TEST(NInputStream, ReadFullyPassesAFailureOn)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    stream->fail(kNResultSocketResetByPeer);
    uint8_t out[4];
    uint64_t got = 7;
    EXPECT_EQ(stream->readFully(out, 4, &got).m_code, kNResultSocketResetByPeer);
    EXPECT_EQ(got, 0u);
}

TEST(NInputStream, ReadToEndCollectsEverything)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    stream->setChunkLimit(1500);
    stream->feed(bytes);
    stream->end();
    NSmartPtr<NMutableData> data;
    stream->readToEnd(data);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->length(), 5000u);
    EXPECT_EQ(std::vector<uint8_t>(data->bytes(), data->bytes() + 5000), bytes);
}

TEST(NInputStream, ReadToEndGivesNothingOnATimeOutOrFailure)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    stream->setTimeout(0.02);
    stream->feed(countingBytes(100));
    NSmartPtr<NMutableData> data;
    stream->readToEnd(data);
    EXPECT_FALSE(data);

    NSmartPtr<NScriptedInputStream> failing = NMakeObject<NScriptedInputStream>();
    failing->feed(countingBytes(10));
    failing->fail(kNResultFail);
    failing->readToEnd(data);
    EXPECT_FALSE(data);

    NSmartPtr<NScriptedInputStream> empty = NMakeObject<NScriptedInputStream>();
    empty->end();
    empty->readToEnd(data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->length(), 0u);
}

TEST(NInputStream, RunLoopSourceOfTheBaseIsNull)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    NSmartPtr<MRunLoopSource> source;
    stream->runLoopSource(source);
    EXPECT_FALSE(source);
    EXPECT_EQ(stream->totalBytesRead(), 0u);
}

} // namespace

namespace {

TEST(NInputStream, DataWithContentsOfStream)
{
    NSmartPtr<NScriptedInputStream> stream = NMakeObject<NScriptedInputStream>();
    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 13);
    stream->setChunkLimit(700);
    stream->feed(bytes);
    stream->end();
    NSmartPtr<NMutableData> data;
    NData::withContentsOfStream(stream, data);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::vector<uint8_t>(data->bytes(), data->bytes() + data->length()), bytes);

    NSmartPtr<NScriptedInputStream> failing = NMakeObject<NScriptedInputStream>();
    failing->feed(bytes);
    failing->fail(kNResultSocketResetByPeer);
    NData::withContentsOfStream(failing, data);
    EXPECT_FALSE(data);
}

} // namespace
