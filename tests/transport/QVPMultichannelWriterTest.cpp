#include "transport/QVPMultichannelWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/stream/MOutputStreamMoreFollows.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "tests/support/NLogCapture.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/MStreamPriority.h"
#include "transport/QVPMultichannelDest.h"
#include "transport/QVPMultichannelFormat.h"
#include "transport/QVPOutputBudget.h"

using transporttest::fromHex;
using transporttest::GatheringOutputStream;
using transporttest::hex;
using transporttest::RecordingOutputStream;
using transporttest::waitUntil;

namespace {

std::atomic<int64_t> gWriterTestClock { 1000000 };

int64_t writerTestClock()
{
    return gWriterTestClock.load();
}

// One write call as a packet: its type, channel and payload length; "ctl"
// for control packets.
std::string describeWrite(const std::vector<uint8_t>& bytes)
{
    QVPMultichannelPacket packet;
    if (QVPParseMultichannelPacket(bytes.data(), bytes.size(), packet).failed())
        return "?";
    std::string text;
    if (packet.type != QVPC_ChannelData)
        text = "ctl" + std::to_string(packet.type);
    else
        text = "ch" + std::to_string(packet.channel) + ":" + std::to_string(packet.length);
    if (packet.size != bytes.size())
        text += "+more";
    return text;
}

std::string describeWrites(RecordingOutputStream* stream)
{
    std::string text;
    for (const std::vector<uint8_t>& write : stream->writes())
        text += (text.empty() ? "" : " ") + describeWrite(write);
    return text;
}

std::vector<uint8_t> controlPacket(uint8_t type, const std::string& payloadHex)
{
    std::vector<uint8_t> payload = fromHex(payloadHex);
    NWriteByteBuffer buffer;
    EXPECT_EQ(QVPWriteControlPacket(buffer, type, payload.data(), payload.size()).m_code, 0);
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

class FailureCounter : public NObject {
    N_CLASS(FailureCounter, NObject)
public:
    void failed(int32_t code)
    {
        m_codes.push_back(code);
        ++m_count;
    }
    std::vector<int32_t> m_codes;
    std::atomic<int> m_count { 0 };
};

class QVPMultichannelWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_output = NMakeObject<RecordingOutputStream>();
        QVPMultichannelWriter::create(m_output, m_writer);
    }
    void TearDown() override
    {
        m_writer->cancel();
        // A test that ended early (a failed assertion) may leave a write
        // held back: closing the output ends it, so that the failure is
        // reported instead of the program waiting for good.
        m_output->close();
        m_writer->waitUntilStopped();
    }

    NSmartPtr<NOutputStream> channel(int64_t number)
    {
        NSmartPtr<NOutputStream> stream;
        m_writer->channelOutputStream(number, stream);
        return stream;
    }
    // Writes on channel 1 and waits until the writer has counted the packet
    // (which it does after the write returns, with its log entry).
    void sendAndCount(size_t length)
    {
        uint64_t before = m_writer->bytesSent();
        fill(1, length);
        ASSERT_TRUE(waitUntil([&] { return m_writer->bytesSent() == before + length; }));
    }
    void fill(int64_t number, size_t length, uint8_t seed = 0)
    {
        std::vector<uint8_t> bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = uint8_t(seed + i * 7);
        ASSERT_EQ(channel(number)->write(bytes.data(), bytes.size()).m_code, 0);
    }

    NSmartPtr<RecordingOutputStream> m_output;
    NSmartPtr<QVPMultichannelWriter> m_writer;
};


TEST_F(QVPMultichannelWriterTest, CutsChannelDataIntoPacketsWithOneWriteEach)
{
    fill(1, 200000);
    std::vector<uint8_t> control = controlPacket(QVPC_InjectSAS, "");
    ASSERT_EQ(m_writer->appendControlPacket(control.data(), control.size()).m_code, 0);
    m_writer->start();
    ASSERT_TRUE(m_output->waitForWrites(5));
    // Queued control packets go first, then every packet is one write.
    EXPECT_EQ(describeWrites(m_output), "ctl8 ch1:65536 ch1:65536 ch1:65536 ch1:3392");

    // The payloads put together are the bytes written, in order.
    std::vector<uint8_t> joined;
    for (const std::vector<uint8_t>& write : m_output->writes()) {
        QVPMultichannelPacket packet;
        ASSERT_EQ(QVPParseMultichannelPacket(write.data(), write.size(), packet).m_code, 0);
        if (packet.type == QVPC_ChannelData)
            joined.insert(joined.end(), packet.payload, packet.payload + packet.length);
    }
    ASSERT_EQ(joined.size(), 200000u);
    bool same = true;
    for (size_t i = 0; i < joined.size(); ++i)
        same = same && joined[i] == uint8_t(i * 7);
    EXPECT_TRUE(same);
    // Counted once each write has returned.
    EXPECT_TRUE(waitUntil([&] { return m_writer->bytesSent() == 200000u; }));
}

TEST_F(QVPMultichannelWriterTest, SendsControlPacketsBetweenDataPackets)
{
    m_writer->start();
    // The first packet is held in the output; a control packet queued
    // meanwhile leaves right after it, before the next data packet.
    m_output->setOpen(false);
    fill(1, 3 * 65536);
    ASSERT_TRUE(m_output->waitForAttempts(1));
    std::vector<uint8_t> control = controlPacket(QVPC_AckRequest, "c0843d");
    ASSERT_EQ(m_writer->appendControlPacket(control.data(), control.size()).m_code, 0);
    m_output->setOpen(true);
    ASSERT_TRUE(m_output->waitForWrites(4));
    EXPECT_EQ(describeWrites(m_output), "ch1:65536 ctl1 ch1:65536 ch1:65536");

    // One queued while the writer sleeps leaves at once.
    ASSERT_EQ(m_writer->appendControlPacket(control.data(), control.size()).m_code, 0);
    ASSERT_TRUE(m_output->waitForWrites(5));
    EXPECT_EQ(hex(m_output->writes()[4]), "01 00 06 c0 84 3d");
}

TEST_F(QVPMultichannelWriterTest, WritesTheControlPacketsQueuedDuringEachDataPacketAfterIt)
{
    // 200000 bytes waiting leave as four packets; a control packet queued
    // while each is being written leaves right after it. An output that
    // takes gathered writes gets each of them in one call with the next
    // packet, in front of it (a call of one piece is a plain write), and
    // the last one alone.
    struct Case {
        const char* name;
        bool gathering;
    };
    for (const Case& c : { Case { "plain writes", false }, Case { "gathered writes", true } }) {
        SCOPED_TRACE(c.name);
        NSmartPtr<GatheringOutputStream> gathering = NMakeObject<GatheringOutputStream>();
        NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
        if (c.gathering)
            output = gathering.get();
        NSmartPtr<QVPMultichannelWriter> writer;
        QVPMultichannelWriter::create(output, writer);
        NSmartPtr<NOutputStream> stream;
        writer->channelOutputStream(1, stream);
        std::vector<uint8_t> bytes(200000, 9);
        ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
        std::vector<uint8_t> control = controlPacket(QVPC_AckRequest, "c0843d");
        output->setWriteHook([&](const std::vector<uint8_t>& written) {
            if (!written.empty() && written[0] == QVPC_ChannelData)
                EXPECT_EQ(writer->appendControlPacket(control.data(), control.size()).m_code, 0);
        });
        writer->start();
        ASSERT_TRUE(output->waitForWrites(8));
        EXPECT_EQ(describeWrites(output), "ch1:65536 ctl1 ch1:65536 ctl1 ch1:65536 ctl1 ch1:3392 ctl1");
        if (c.gathering) {
            EXPECT_EQ(gathering->calls(), std::vector<uint64_t>({ 2, 2, 2 }));
        }
        EXPECT_TRUE(waitUntil([&] { return writer->bytesSent() == bytes.size(); }));
        writer->cancel();
        writer->waitUntilStopped();
        output->setWriteHook(nullptr);
    }
}

namespace {

// A gathering output that also takes the hint that more follows: each call
// records its pieces as writes and whether it came with the hint.
class MoreFollowsOutputStream : public GatheringOutputStream, public MOutputStreamMoreFollows {
    N_CLASS(MoreFollowsOutputStream, GatheringOutputStream, MOutputStreamMoreFollows)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        note(false);
        return GatheringOutputStream::write(buffer, length);
    }
    NResult writeGathered(const NOutputPiece* pieces, uint64_t count) override
    {
        note(false);
        return GatheringOutputStream::writeGathered(pieces, count);
    }
    NResult writeGatheredMoreFollows(const NOutputPiece* pieces, uint64_t count) override
    {
        note(true);
        return GatheringOutputStream::writeGathered(pieces, count);
    }
    // "+" for a call with the hint, "." for one without, in call order.
    std::string hints()
    {
        std::lock_guard<std::mutex> lock(m_hintLock);
        return m_hints;
    }

private:
    void note(bool more)
    {
        std::lock_guard<std::mutex> lock(m_hintLock);
        m_hints += more ? '+' : '.';
    }
    std::mutex m_hintLock;
    std::string m_hints;
};

} // namespace

TEST_F(QVPMultichannelWriterTest, TellsAnOutputThatCaresWhetherMoreDataFollowsEachPacket)
{
    // A data packet whose stream holds more data comes with the hint (an
    // output may keep its bytes for the next call); the last packet of each
    // stream's data comes without it, even while another channel still has
    // data, so neither a whole message nor the end of what the writer had
    // is left waiting in the output. Control packets waiting when the
    // writer starts go first, on their own.
    struct Case {
        const char* name;
        size_t channel1;
        size_t channel2;
        bool control;
        const char* writes;
        const char* hints;
    };
    const Case cases[] = {
        { "one packet", 100, 0, false, "ch1:100", "." },
        { "one channel", 200000, 0, false, "ch1:65536 ch1:65536 ch1:65536 ch1:3392", "+++." },
        { "two channels", 65536 + 10, 20, false, "ch1:65536 ch2:20 ch1:10", "+.." },
        { "a control packet queued first", 2 * 65536, 0, true, "ctl1 ch1:65536 ch1:65536", ".+." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<MoreFollowsOutputStream> output = NMakeObject<MoreFollowsOutputStream>();
        NSmartPtr<QVPMultichannelWriter> writer;
        QVPMultichannelWriter::create(output, writer);
        size_t total = 0;
        for (auto [channel, length] : { std::pair<int64_t, size_t> { 1, c.channel1 }, { 2, c.channel2 } }) {
            if (!length)
                continue;
            NSmartPtr<NOutputStream> stream;
            writer->channelOutputStream(channel, stream);
            std::vector<uint8_t> bytes(length, uint8_t(channel));
            ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
            total += length;
        }
        if (c.control) {
            std::vector<uint8_t> control = controlPacket(QVPC_AckRequest, "c0843d");
            ASSERT_EQ(writer->appendControlPacket(control.data(), control.size()).m_code, 0);
        }
        writer->start();
        EXPECT_TRUE(waitUntil([&] { return writer->bytesSent() == total; }));
        writer->cancel();
        writer->waitUntilStopped();
        EXPECT_EQ(describeWrites(output), c.writes);
        EXPECT_EQ(output->hints(), c.hints);
    }
}

TEST_F(QVPMultichannelWriterTest, OrdersChannelsByPriorityThenByFirstRequest)
{
    struct Case {
        const char* name;
        int32_t priority0;
        int32_t priority3;
        const char* expected;
    };
    const Case cases[] = {
        // Channel 0 was asked for first: all of it goes before channel 3.
        { "both default", 5, 5, "ch0:65536 ch0:65536 ch0:100 ch3:65536 ch3:65536 ch3:100" },
        { "channel 3 high", 5, 9, "ch3:65536 ch3:65536 ch3:100 ch0:65536 ch0:65536 ch0:100" },
        // High-priority channels share the link packet by packet.
        { "both high", 9, 9, "ch0:65536 ch3:65536 ch0:65536 ch3:65536 ch0:100 ch3:100" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
        NSmartPtr<QVPMultichannelWriter> writer;
        QVPMultichannelWriter::create(output, writer);
        NSmartPtr<NOutputStream> zero;
        NSmartPtr<NOutputStream> three;
        writer->channelOutputStream(0, zero);
        writer->channelOutputStream(3, three);
        NCast<MStreamPriority>(zero)->setPriority(c.priority0);
        NCast<MStreamPriority>(three)->setPriority(c.priority3);
        std::vector<uint8_t> bytes(2 * 65536 + 100, 1);
        ASSERT_EQ(zero->write(bytes.data(), bytes.size()).m_code, 0);
        ASSERT_EQ(three->write(bytes.data(), bytes.size()).m_code, 0);
        writer->start();
        ASSERT_TRUE(output->waitForWrites(6));
        EXPECT_EQ(describeWrites(output), c.expected);
        writer->cancel();
    }
}

// After channel 0, the channels at the default priority take turns a
// packet each, whichever was asked for first: a channel with a short
// answer waits for one packet of each other channel, not for all their
// data (a download that always has more).
TEST_F(QVPMultichannelWriterTest, ChannelsTakeTurnsAfterChannelZero)
{
    fill(0, 2 * 65536 + 100, 0);
    fill(3, 3 * 65536, 3);
    fill(5, 2 * 65536 + 100, 5);
    fill(7, 10, 7);
    m_writer->start();
    ASSERT_TRUE(waitUntil([&] { return m_writer->bytesSent() == 7 * 65536u + 210; }));
    EXPECT_EQ(describeWrites(m_output),
        "ch0:65536 ch0:65536 ch0:100 ch3:65536 ch5:65536 ch7:10 ch3:65536 ch5:65536 ch3:65536 ch5:100");
}

TEST_F(QVPMultichannelWriterTest, GivesEachChannelOneStream)
{
    NSmartPtr<NOutputStream> first = channel(7);
    EXPECT_EQ(channel(7).get(), first.get());
    EXPECT_NE(channel(8).get(), first.get());
    QVPMultichannelDest* stream = NCast<QVPMultichannelDest>(first);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->priority(), kNStreamPriorityDefault);
    EXPECT_EQ(m_writer->sendMessage(1, "x", 1, 1.0).m_code, kNResultFail);
}

// A closed channel's stream still sends what was written, is then
// forgotten (with its buffers), and a channel opened again on the same
// number gets a new stream whose bytes follow the old ones.
TEST_F(QVPMultichannelWriterTest, ForgetsAClosedChannelsStreamOnceItIsSent)
{
    fill(7, 100, 1);
    NSmartPtr<NOutputStream> first = channel(7);
    NSmartPtr<NWeakReference> weak;
    first->weakReference(weak);
    m_writer->closeChannel(7);
    EXPECT_TRUE(first->isClosed());
    EXPECT_EQ(first->write("x", 1).m_code, kNResultCancelled);
    NSmartPtr<NOutputStream> second = channel(7);
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    EXPECT_FALSE(second->isClosed());
    first = nullptr;
    fill(7, 50, 2);
    m_writer->start();
    ASSERT_TRUE(waitUntil([&] { return m_writer->bytesSent() == 150u; }));
    EXPECT_EQ(describeWrites(m_output), "ch7:100 ch7:50");
    // Once the next stream is asked for, the sent one is no more.
    m_writer->closeChannel(7);
    (void)channel(8);
    EXPECT_TRUE(waitUntil([&] { return !weak->isAlive(); }));
    // A channel never opened closes nothing.
    m_writer->closeChannel(9);
    EXPECT_FALSE(channel(8)->isClosed());
}

// A channel closed and opened again while its old stream still holds data
// (the link stalled) gets a new stream; the channel's bytes still leave in
// the order they were written: the new stream sends nothing while an older
// stream of the channel holds data, whatever either's priority. Each
// write is named by its channel and the letter its payload is made of;
// channel 3 (asked for between the two streams of channel 7, at the
// default priority) shows where the rest of the table comes in.
TEST_F(QVPMultichannelWriterTest, KeepsAChannelsBytesInOrderAcrossCloseAndReopen)
{
    struct Case {
        const char* name;
        std::vector<int32_t> priorities; // of channel 7's streams, oldest first
        const char* expected;
    };
    const Case cases[] = {
        // Channel 3 takes its turn between two packets of the old default
        // stream; the new high-priority streams wait for the old one.
        { "both default", { 5, 5 }, "7a:65536 3c:100 7a:65536 7a:100 7b:65536 7b:65536 7b:100" },
        { "both high", { 9, 9 }, "7a:65536 7a:65536 7a:100 7b:65536 7b:65536 7b:100 3c:100" },
        { "new one high", { 5, 9 }, "7a:65536 3c:100 7a:65536 7a:100 7b:65536 7b:65536 7b:100" },
        { "old one high", { 9, 5 }, "7a:65536 7a:65536 7a:100 3c:100 7b:65536 7b:65536 7b:100" },
        { "reopened twice", { 5, 9, 9 },
            "7a:65536 3c:100 7a:65536 7a:100 7b:65536 7b:65536 7b:100 7d:65536 7d:65536 7d:100" },
        { "reopened twice, middle one default", { 9, 5, 9 },
            "7a:65536 7a:65536 7a:100 3c:100 7b:65536 7b:65536 7b:100 7d:65536 7d:65536 7d:100" },
    };
    auto describe = [](const std::vector<uint8_t>& write) {
        QVPMultichannelPacket packet;
        if (QVPParseMultichannelPacket(write.data(), write.size(), packet).failed() || packet.type != QVPC_ChannelData
            || packet.size != write.size() || !packet.length)
            return std::string("?");
        return std::to_string(packet.channel) + char(packet.payload[0]) + ":" + std::to_string(packet.length);
    };
    const std::vector<uint8_t> letters = { 'a', 'b', 'd' };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<RecordingOutputStream> output = NMakeObject<RecordingOutputStream>();
        NSmartPtr<QVPMultichannelWriter> writer;
        QVPMultichannelWriter::create(output, writer);
        writer->start();
        // The link stalls with the old stream's first packet in flight.
        output->setOpen(false);
        std::vector<NSmartPtr<NOutputStream>> streams;
        size_t total = 0;
        for (size_t generation = 0; generation < c.priorities.size(); ++generation) {
            if (generation) {
                writer->closeChannel(7);
                ASSERT_TRUE(streams.back()->isClosed());
            }
            NSmartPtr<NOutputStream> stream;
            writer->channelOutputStream(7, stream);
            ASSERT_TRUE(stream);
            for (const NSmartPtr<NOutputStream>& older : streams)
                ASSERT_NE(stream.get(), older.get());
            NCast<MStreamPriority>(stream)->setPriority(c.priorities[generation]);
            std::vector<uint8_t> bytes(2 * 65536 + 100, letters[generation]);
            ASSERT_EQ(stream->write(bytes.data(), bytes.size()).m_code, 0);
            total += bytes.size();
            streams.push_back(stream);
            if (!generation) {
                ASSERT_TRUE(output->waitForAttempts(1));
                NSmartPtr<NOutputStream> other;
                writer->channelOutputStream(3, other);
                ASSERT_EQ(other->write(std::vector<uint8_t>(100, 'c').data(), 100).m_code, 0);
                total += 100;
            }
        }
        output->setOpen(true);
        size_t packets = 3 * c.priorities.size() + 1;
        ASSERT_TRUE(output->waitForWrites(packets));
        EXPECT_TRUE(waitUntil([&] { return writer->bytesSent() == total; }));
        std::string text;
        for (const std::vector<uint8_t>& write : output->writes())
            text += (text.empty() ? "" : " ") + describe(write);
        EXPECT_EQ(text, c.expected);
        writer->cancel();
        writer->waitUntilStopped();
    }
}

TEST_F(QVPMultichannelWriterTest, AppliesBackPressureThroughTheBufferInfo)
{
    NSmartPtr<NOutputStream> stream = channel(2);
    MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(stream);
    ASSERT_TRUE(info);
    fill(2, 300000);
    // Writes never block: the buffer grew past its first 128 KiB.
    EXPECT_EQ(info->bufferedBytes(), 300000u);
    EXPECT_EQ(m_writer->rateInfo().buffered, 300000u);
    // Nothing drains before the writer runs: a bounded wait gives up.
    EXPECT_EQ(info->waitUntilBufferedBelow(1000, 2000).m_code, kNResultSocketInProgress);
    EXPECT_EQ(info->waitUntilBufferedBelow(300000, 2000).m_code, 0);

    m_writer->start();
    ASSERT_TRUE(waitUntil([&] { return info->bufferedBytes() == 0; }));
    EXPECT_EQ(info->waitUntilBufferedBelow(0, 0).m_code, 0);

    // Pre-raw bytes leave unframed at the start of the next pass, before
    // any packet of it.
    m_output->setOpen(false);
    fill(2, 10);
    ASSERT_TRUE(m_output->waitForAttempts(6));
    QVPMultichannelDest* dest = NCast<QVPMultichannelDest>(stream);
    ASSERT_EQ(dest->writePreRaw("RAW", 3).m_code, 0);
    fill(2, 10);
    m_output->setOpen(true);
    ASSERT_TRUE(m_output->waitForWrites(8));
    std::vector<std::vector<uint8_t>> writes = m_output->writes();
    EXPECT_EQ(describeWrite(writes[5]), "ch2:10");
    EXPECT_EQ(describeWrite(writes[6]), "ch2:10");
    EXPECT_EQ(std::string(writes[7].begin(), writes[7].end()), "RAW");
}

TEST_F(QVPMultichannelWriterTest, ReleasesAWaitingProducerWhenAPacketIsTaken)
{
    // Producers waiting for room go on as soon as the writer takes enough,
    // not at the end of their time-out, round after round (a lost wake-up
    // shows as a wait of the whole ten seconds).
    NSmartPtr<NOutputStream> stream = channel(2);
    MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(stream);
    ASSERT_TRUE(info);
    m_output->setOpen(false);
    m_writer->start();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        size_t before = m_output->attempts();
        fill(2, 300000);
        // The writer holds the first packet in a write that does not end
        // yet: 234464 bytes stay, more than the producer waits for.
        ASSERT_TRUE(waitUntil([&] { return m_output->attempts() > before; }));
        std::atomic<int32_t> waited { 1 };
        std::atomic<int64_t> elapsed { 0 };
        std::thread producer([&] {
            // As the file server does: each wait is one wait, and the count
            // is read again after it.
            int64_t start = NTime::now();
            do
                waited = info->waitUntilBufferedBelow(150000, 10000000).m_code;
            while (waited == kNResultSocketInProgress);
            elapsed = NTime::now() - start;
        });
        m_output->setOpen(true);
        producer.join();
        EXPECT_EQ(waited.load(), 0);
        EXPECT_LT(elapsed.load(), 5000000);
        // Every packet written, so the next round's first write is the one
        // that stays.
        ASSERT_TRUE(waitUntil([&] { return m_writer->bytesSent() == uint64_t(round + 1) * 300000; }));
        m_output->setOpen(false);
    }
}

// An output whose writes wait for the test's permission, one each.
class GatedOutputStream : public NOutputStream {
    N_CLASS(GatedOutputStream, NOutputStream)
public:
    NResult write(const void*, uint64_t) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_permits > 0 || m_open; });
        if (m_permits > 0)
            --m_permits;
        --m_waiting;
        return NResult { kNResultOK };
    }
    bool waitForWriter(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_waiting >= count; });
    }
    void permit(int count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_permits += count;
        m_changed.notify_all();
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    int m_permits = 0;
    bool m_open = false;
};

TEST_F(QVPMultichannelWriterTest, EveryTakeReleasesAProducerWaitingForRoom)
{
    // Ten packets' worth buffered against a limit of eight: the producer
    // waits. The writer takes the first and stays in its write; once that
    // write may end, the writer takes the second, which brings the buffer
    // down to the limit and releases the producer at once, long before its
    // time-out, without any further packet leaving.
    NSmartPtr<GatedOutputStream> output = NMakeObject<GatedOutputStream>();
    NSmartPtr<QVPMultichannelWriter> writer;
    QVPMultichannelWriter::create(output, writer);
    NSmartPtr<NOutputStream> stream;
    writer->channelOutputStream(1, stream);
    MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(stream);
    std::vector<uint8_t> chunk(65536, 3);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(stream->write(chunk.data(), chunk.size()).m_code, 0);
    writer->start();
    ASSERT_TRUE(output->waitForWriter(1));
    constexpr uint64_t kLimit = 8 * 65536;
    EXPECT_EQ(info->bufferedBytes(), 9 * 65536u);
    std::atomic<bool> released { false };
    std::atomic<int32_t> code { 1 };
    std::thread producer([&] {
        code = info->waitUntilBufferedBelow(kLimit, 60000000).m_code;
        released = true;
    });
    // Time for the producer to get into its wait; if it has not, it finds
    // the buffer at the limit when it checks, and the test proves nothing
    // but does not fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(released.load());
    output->permit(1);
    ASSERT_TRUE(output->waitForWriter(1));
    EXPECT_TRUE(waitUntil([&] { return released.load(); }, 10.0)) << "the producer was not released by the take";
    EXPECT_EQ(code.load(), 0);
    EXPECT_EQ(info->bufferedBytes(), kLimit);
    output->open();
    EXPECT_TRUE(waitUntil([&] { return writer->bytesSent() == 10 * chunk.size(); }));
    writer->cancel();
    producer.join();
    writer->waitUntilStopped();
}

// Acknowledgements queued while the output takes nothing: only the newest
// waits (each counts everything received so far), and it leaves once the
// output takes again.
TEST_F(QVPMultichannelWriterTest, KeepsOneAcknowledgementWaiting)
{
    m_writer->start();
    m_output->setOpen(false);
    fill(1, 1000);
    ASSERT_TRUE(m_output->waitForAttempts(1));
    std::vector<uint8_t> last;
    for (uint32_t count = 1; count <= 1000; ++count) {
        char payload[32];
        std::snprintf(payload, sizeof payload, "%02x%02x0000 00000000 00000000", count & 0xff, count >> 8);
        last = controlPacket(QVPC_Ack, payload);
        ASSERT_EQ(m_writer->queueAck(last.data(), last.size()).m_code, 0);
    }
    EXPECT_EQ(m_writer->controlQueuedForTesting(), last.size());
    m_output->setOpen(true);
    ASSERT_TRUE(m_output->waitForWrites(2));
    EXPECT_FALSE(m_output->waitForWrites(3, 0.2));
    EXPECT_EQ(describeWrites(m_output), "ch1:1000 ctl2");
    ASSERT_EQ(m_output->writes()[1].size(), last.size());
    EXPECT_EQ(hex(m_output->writes()[1]), hex(last));
    // Anything but one whole packet is refused.
    EXPECT_EQ(m_writer->queueAck(last.data(), last.size() - 1).m_code, kNResultFail);
    std::vector<uint8_t> two = last;
    two.insert(two.end(), last.begin(), last.end());
    EXPECT_EQ(m_writer->queueAck(two.data(), two.size()).m_code, kNResultFail);
}

// What the channel streams and the control queue hold counts against the
// writer's budget while the output takes nothing; a producer waiting for
// room is released once the output drains it, and cancel() ends every wait.
TEST_F(QVPMultichannelWriterTest, CountsWhatItHoldsAgainstTheOutputBudget)
{
    NSmartPtr<QVPOutputBudget> budget;
    m_writer->outputBudget(budget);
    ASSERT_TRUE(budget);
    NSmartPtr<NOutputStream> stream = channel(3);
    NSmartPtr<QVPOutputBudget> viaStream;
    NCast<MOutputStreamBufferInfo>(stream)->outputBudget(viaStream);
    EXPECT_EQ(viaStream.get(), budget.get());
    budget->setLimitForTesting(1 << 20);

    // Queued before the thread runs, so that it is still counted when
    // looked at.
    m_output->setOpen(false);
    std::vector<uint8_t> control = controlPacket(QVPC_InjectSAS, "");
    ASSERT_EQ(m_writer->appendControlPacket(control.data(), control.size()).m_code, 0);
    EXPECT_EQ(budget->held(), control.size());
    m_writer->start();
    fill(3, 3 << 20);
    // The control packet is in the output's hands, the data all held.
    ASSERT_TRUE(m_output->waitForAttempts(1));
    EXPECT_EQ(budget->held(), 3u << 20);
    EXPECT_TRUE(budget->isOver());
    EXPECT_EQ(budget->waitForRoom(0.05).m_code, kNResultSocketInProgress);

    std::atomic<int32_t> code { 1 };
    std::thread producer([&] { code = budget->waitForRoom(-1).m_code; });
    EXPECT_FALSE(waitUntil([&] { return code.load() != 1; }, 0.2));
    m_output->setOpen(true);
    ASSERT_TRUE(waitUntil([&] { return code.load() != 1; }));
    producer.join();
    EXPECT_EQ(code.load(), 0);
    EXPECT_LE(budget->held(), 1u << 20);
    EXPECT_TRUE(waitUntil([&] { return budget->held() == 0; }));

    // Cancelled: nothing leaves any more, and nobody waits for it.
    m_output->setOpen(false);
    fill(3, 2 << 20);
    ASSERT_TRUE(waitUntil([&] { return budget->isOver(); }));
    std::thread waiter([&] { code = budget->waitForRoom(-1).m_code; });
    m_writer->cancel();
    waiter.join();
    EXPECT_EQ(code.load(), kNResultCancelled);
    EXPECT_FALSE(budget->isOver());
    // The packet held in the output returns.
    m_output->setOpen(true);
}

// The writer sends the high-priority channels' data before all other data,
// and the budget keeps that order: a producer at high priority waits only
// while high-priority data is over the limit, never behind default-priority
// data that filled the budget. A stream's bytes count with its priority
// whenever it changes.
TEST_F(QVPMultichannelWriterTest, HighPriorityProducersWaitOnlyBehindTheirOwnKind)
{
    NSmartPtr<QVPOutputBudget> budget;
    m_writer->outputBudget(budget);
    ASSERT_TRUE(budget);
    budget->setLimitForTesting(1 << 20);
    m_output->setOpen(false);
    m_writer->start();
    fill(3, 3 << 20);
    ASSERT_TRUE(m_output->waitForAttempts(1));
    EXPECT_TRUE(budget->isOver());
    EXPECT_FALSE(budget->isOver(kNStreamPriorityHigh));
    EXPECT_EQ(budget->waitForRoom(0.05, kNStreamPriorityHigh).m_code, 0);

    NSmartPtr<NOutputStream> high = channel(5);
    MStreamPriority* priority = NCast<MStreamPriority>(high);
    ASSERT_TRUE(priority);
    priority->setPriority(kNStreamPriorityHigh);
    fill(5, 2 << 20);
    EXPECT_EQ(budget->heldHigh(), 2u << 20);
    EXPECT_TRUE(budget->isOver(kNStreamPriorityHigh));
    priority->setPriority(kNStreamPriorityDefault);
    EXPECT_EQ(budget->heldHigh(), 0u);
    EXPECT_FALSE(budget->isOver(kNStreamPriorityHigh));
    priority->setPriority(kNStreamPriorityHigh);
    EXPECT_EQ(budget->heldHigh(), 2u << 20);

    // Released once its own kind is at the limit, while the default data
    // still waits behind it.
    std::atomic<int32_t> code { 1 };
    std::thread producer([&] { code = budget->waitForRoom(-1, kNStreamPriorityHigh).m_code; });
    EXPECT_FALSE(waitUntil([&] { return code.load() != 1; }, 0.2));
    m_output->setOpen(true);
    ASSERT_TRUE(waitUntil([&] { return code.load() != 1; }));
    producer.join();
    EXPECT_EQ(code.load(), 0);
    ASSERT_TRUE(waitUntil([&] { return budget->held() == 0; }));
    // The packet in the output's hands when it opened, then channel 5 whole,
    // then channel 3.
    std::vector<std::string> order;
    for (const std::vector<uint8_t>& write : m_output->writes())
        order.push_back(describeWrite(write).substr(0, 3));
    ASSERT_EQ(order.size(), 48u + 32u);
    EXPECT_EQ(order[0], "ch3");
    EXPECT_EQ(std::count(order.begin() + 1, order.begin() + 33, std::string("ch5")), 32);
    EXPECT_EQ(std::count(order.begin() + 33, order.end(), std::string("ch3")), 47);
}

TEST_F(QVPMultichannelWriterTest, RefusesWritesOnceCancelled)
{
    NSmartPtr<NOutputStream> stream = channel(1);
    MOutputStreamBufferInfo* info = NCast<MOutputStreamBufferInfo>(stream);
    fill(1, 10);
    m_writer->start();
    m_writer->cancel();
    EXPECT_EQ(stream->write("x", 1).m_code, kNResultCancelled);
    EXPECT_EQ(info->waitUntilBufferedBelow(0, -1).m_code, kNResultCancelled);
    std::vector<uint8_t> control = controlPacket(QVPC_InjectSAS, "");
    EXPECT_EQ(m_writer->appendControlPacket(control.data(), control.size()).m_code, kNResultCancelled);
    // No new channel after the end.
    EXPECT_FALSE(channel(9));
}

TEST_F(QVPMultichannelWriterTest, RefusesControlBytesThatAreNoWholePackets)
{
    std::vector<uint8_t> control = controlPacket(QVPC_AckRequest, "c0843d");
    EXPECT_EQ(m_writer->appendControlPacket(control.data(), control.size() - 1).m_code, kNResultFail);
    m_writer->start();
    ASSERT_EQ(m_writer->appendControlPacket(control.data(), control.size()).m_code, 0);
    ASSERT_TRUE(m_output->waitForWrites(1));
    EXPECT_EQ(hex(m_output->allBytes()), "01 00 06 c0 84 3d");
}

TEST_F(QVPMultichannelWriterTest, SendsAnOversizedControlPacketAlone)
{
    // Batches hold whole packets of at most 8192 bytes; a larger packet
    // leaves on its own instead of blocking the queue for good.
    std::vector<uint8_t> small = controlPacket(QVPC_InjectSAS, "");
    std::vector<uint8_t> large = controlPacket(QVPC_PeerInfo, std::string(2 * 9000, 'a'));
    ASSERT_EQ(m_writer->appendControlPacket(small.data(), small.size()).m_code, 0);
    ASSERT_EQ(m_writer->appendControlPacket(large.data(), large.size()).m_code, 0);
    ASSERT_EQ(m_writer->appendControlPacket(small.data(), small.size()).m_code, 0);
    std::vector<uint8_t> many;
    for (int i = 0; i < 3000; ++i)
        many.insert(many.end(), small.begin(), small.end());
    ASSERT_EQ(m_writer->appendControlPacket(many.data(), many.size()).m_code, 0);
    m_writer->start();
    ASSERT_TRUE(waitUntil([&] { return m_output->allBytes().size() == 3 + large.size() + 3 + 9000; }));
    std::vector<std::vector<uint8_t>> writes = m_output->writes();
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes[0].size(), 3u);
    EXPECT_EQ(writes[1].size(), large.size());
    for (size_t i = 2; i < writes.size(); ++i) {
        EXPECT_LE(writes[i].size(), kQVPControlBatchLimit);
        EXPECT_EQ(writes[i].size() % 3, 0u);
    }
}

TEST_F(QVPMultichannelWriterTest, ReportsAWriteFailureOnce)
{
    NSmartPtr<FailureCounter> counter = NMakeObject<FailureCounter>();
    m_writer->addFailureListener(counter.get(), &FailureCounter::failed);
    m_output->setFailure(kNResultSocketBrokenPipe);
    NLogCapture log;
    m_writer->start();
    fill(1, 100);
    ASSERT_TRUE(waitUntil([&] { return counter->m_count.load() == 1; }));
    // The thread has ended: more data is accepted but never sent.
    fill(1, 100);
    std::vector<uint8_t> control = controlPacket(QVPC_InjectSAS, "");
    EXPECT_EQ(m_writer->appendControlPacket(control.data(), control.size()).m_code, 0);
    EXPECT_FALSE(waitUntil([&] { return counter->m_count.load() > 1; }, 0.1));
    EXPECT_EQ(counter->m_codes, std::vector<int32_t> { kNResultSocketBrokenPipe });
    EXPECT_TRUE(log.contains("fail write2 -109"));
    m_writer->removeFailureListeners(counter.get());
}

TEST_F(QVPMultichannelWriterTest, ReportsNothingWhenCancelledDuringAWrite)
{
    NSmartPtr<FailureCounter> counter = NMakeObject<FailureCounter>();
    m_writer->addFailureListener(counter.get(), &FailureCounter::failed);
    m_output->setOpen(false);
    m_writer->start();
    fill(1, 100);
    ASSERT_TRUE(m_output->waitForAttempts(1));
    m_writer->cancel();
    // The owner closes the output, which fails the write in progress.
    m_output->close();
    EXPECT_FALSE(waitUntil([&] { return counter->m_count.load() > 0; }, 0.1));
    EXPECT_EQ(m_writer->bytesSent(), 0u);
    m_writer->removeFailureListeners(counter.get());
}

TEST_F(QVPMultichannelWriterTest, DerivesRoundTripAndRateFromAcknowledgements)
{
    m_writer->setClockForTesting(&writerTestClock);
    m_writer->enableAckBookkeeping(true);
    m_writer->start();
    gWriterTestClock = 1000000;
    sendAndCount(1000);
    sendAndCount(2000);
    EXPECT_EQ(m_writer->sentLogCountForTesting(), 2u);

    // The first acknowledgement only records its values (and measures the
    // round trip: 20 ms less the 100 us the receiver held the data).
    gWriterTestClock = 1020000;
    m_writer->onAck(1000, 5000, 5100);
    EXPECT_EQ(m_writer->rateInfo().rtt, 19900);
    EXPECT_EQ(m_writer->rateInfo().rate, 0u);
    EXPECT_EQ(m_writer->sentLogCountForTesting(), 1u);

    // 2000 new bytes over 10 ms of the receiver's clock: 200000 bytes/s.
    gWriterTestClock = 1030000;
    m_writer->onAck(3000, 15000, 15000);
    EXPECT_EQ(m_writer->rateInfo().rate, 200000u);
    EXPECT_EQ(m_writer->rateInfo().rtt, 30000);
    EXPECT_EQ(m_writer->sentLogCountForTesting(), 0u);

    // A later sample is smoothed: (100000 + 9 * 200000) / 10.
    sendAndCount(1000);
    m_writer->onAck(4000, 25000, 25000);
    EXPECT_EQ(m_writer->rateInfo().rate, 190000u);

    // New bytes without the receive time moving: the sample is skipped
    // (it would divide by zero) and nothing else changes.
    sendAndCount(1000);
    m_writer->onAck(5000, 25000, 26000);
    EXPECT_EQ(m_writer->rateInfo().rate, 190000u);

    // The same count again is no news at all.
    int64_t rtt = m_writer->rateInfo().rtt;
    gWriterTestClock = 9000000;
    m_writer->onAck(5000, 30000, 30000);
    EXPECT_EQ(m_writer->rateInfo().rtt, rtt);
    EXPECT_EQ(m_writer->rateInfo().rate, 190000u);
}

TEST_F(QVPMultichannelWriterTest, TrimsTheLogOnAMisflight)
{
    m_writer->setClockForTesting(&writerTestClock);
    m_writer->enableAckBookkeeping(true);
    m_writer->start();
    for (int i = 1; i <= 3; ++i) {
        sendAndCount(1000);
    }
    NLogCapture log;
    // 1500 falls inside the second packet: the first is dropped, the round
    // trip is left alone.
    m_writer->onAck(1500, 100, 100);
    EXPECT_TRUE(log.contains("misflight"));
    EXPECT_EQ(m_writer->sentLogCountForTesting(), 2u);
    EXPECT_EQ(m_writer->rateInfo().rtt, 0);
    // Beyond everything sent: the whole log goes.
    m_writer->onAck(9000, 200, 200);
    EXPECT_EQ(m_writer->sentLogCountForTesting(), 0u);
    EXPECT_EQ(m_writer->rateInfo().rtt, 0);
}

TEST_F(QVPMultichannelWriterTest, MatchesAcknowledgementsAcrossThe32BitWrap)
{
    m_writer->setClockForTesting(&writerTestClock);
    m_writer->setBytesSentForTesting((uint64_t(1) << 32) - 1000);
    m_writer->enableAckBookkeeping(true);
    m_writer->start();
    gWriterTestClock = 5000000;
    sendAndCount(500);
    sendAndCount(1000);
    // Cumulative counts 2^32 - 500 and 2^32 + 500, acknowledged as 32-bit.
    gWriterTestClock = 5010000;
    m_writer->onAck(uint32_t(-500), 1000, 1000);
    EXPECT_EQ(m_writer->rateInfo().rtt, 10000);
    gWriterTestClock = 5040000;
    m_writer->onAck(500, 2000, 2000);
    EXPECT_EQ(m_writer->rateInfo().rtt, 40000);
    EXPECT_EQ(m_writer->sentLogCountForTesting(), 0u);
    // 1000 bytes over 1 ms: the wrap did not read as 4 GiB.
    EXPECT_EQ(m_writer->rateInfo().rate, 1000000u);
}

TEST_F(QVPMultichannelWriterTest, BoundsTheSentLogWhenNoAcknowledgementComes)
{
    m_writer->setSentLogLimitForTesting(4);
    m_writer->enableAckBookkeeping(true);
    m_writer->start();
    NSmartPtr<NOutputStream> stream = channel(1);
    for (int i = 1; i <= 6; ++i) {
        ASSERT_EQ(stream->write("x", 1).m_code, 0);
        ASSERT_TRUE(waitUntil([&] { return m_writer->bytesSent() == uint64_t(i); }));
    }
    EXPECT_EQ(m_writer->sentLogCountForTesting(), 4u);
    // The oldest went: an acknowledgement of the first byte is a misflight,
    // one of the third byte matches.
    m_writer->onAck(1, 10, 10);
    EXPECT_EQ(m_writer->sentLogCountForTesting(), 4u);
    m_writer->onAck(3, 20, 20);
    EXPECT_EQ(m_writer->sentLogCountForTesting(), 3u);
    // Asking the peer to stop acknowledging drops the log.
    m_writer->enableAckBookkeeping(false);
    EXPECT_EQ(m_writer->sentLogCountForTesting(), 0u);
}

TEST_F(QVPMultichannelWriterTest, LogsAStatusLine)
{
    m_writer->setClockForTesting(&writerTestClock);
    gWriterTestClock = 0;
    m_writer->logStatus();
    m_writer->start();
    sendAndCount(4096);
    m_writer->onAck(2048, 10, 10);
    gWriterTestClock = 2000000;
    NLogCapture log;
    m_writer->logStatus();
    // 4096 bytes over 2 s is 2 KB/s; 2048 bytes are still in flight.
    EXPECT_TRUE(log.contains("[QVPMultichnlWrt")) << log.text();
    EXPECT_TRUE(log.contains("rate 0 KB/s, write 2 KB/s, rtt 0 bp 0 bf 2048")) << log.text();
}

} // namespace
