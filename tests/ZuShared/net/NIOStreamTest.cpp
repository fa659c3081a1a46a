#include "ZuShared/net/NIOStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NAllocationHook.h"
#include "tests/support/NScriptedInputStream.h"

namespace {

void ioSend(NSocket* socket, const std::string& bytes)
{
    uint64_t sent = 0;
    ASSERT_EQ(socket->send(bytes.data(), bytes.size(), &sent, nullptr).m_code, 0);
    ASSERT_EQ(sent, bytes.size());
}

// What the socket has now.
std::string ioReceiveNow(NSocket* socket)
{
    std::string got;
    char buffer[65536];
    uint64_t received = 0;
    while (socket->receive(buffer, sizeof buffer, &received, nullptr).m_code == 0)
        got.append(buffer, size_t(received));
    return got;
}

// What a stream reported, in order: "read:<bytes>", "read-null:<code>",
// "chunk:<bytes>", "write:<code>".
class IORecorder : public NObject {
    N_CLASS(IORecorder, NObject)
public:
    void readDone(NSmartPtr<NIOStream>, NSmartPtr<NMutableData> data, NResult result)
    {
        if (data)
            m_events.push_back("read:" + std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        else
            m_events.push_back("read-null:" + std::to_string(result.m_code));
        if (m_readAgain) {
            m_readAgain = false;
            m_stream->read(m_againCount, readCompletion(), nullptr);
        }
    }
    void chunk(NSmartPtr<NIOStream>, NSmartPtr<NMutableData> data, NResult)
    {
        m_events.push_back("chunk:" + std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    }
    void writeDone(NSmartPtr<NIOStream>, NResult result) { m_events.push_back("write:" + std::to_string(result.m_code)); }

    NSmartPtr<NIOStreamReadCompletion> readCompletion()
    {
        return NIOStreamReadCompletion::create(this, &IORecorder::readDone);
    }
    NSmartPtr<NIOStreamReadCompletion> chunkCallback() { return NIOStreamReadCompletion::create(this, &IORecorder::chunk); }
    NSmartPtr<NIOStreamWriteCompletion> writeCompletion()
    {
        return NIOStreamWriteCompletion::create(this, &IORecorder::writeDone);
    }

    std::vector<std::string> m_events;
    NIOStream* m_stream = nullptr;
    bool m_readAgain = false;
    uint64_t m_againCount = 0;
};

struct IOFixture {
    IOFixture()
    {
        NIOLoop::create(loop);
        pair = nettest::connectedPair();
        if (pair.client)
            NIOStream::createWithSocket(loop, pair.client, "test stream", stream);
        recorder = NMakeObject<IORecorder>();
        recorder->m_stream = stream.get();
    }
    bool pumpEvents(size_t count, double seconds = 5.0)
    {
        return nettest::pumpUntil(loop, [&] { return recorder->m_events.size() >= count; }, seconds);
    }
    NSmartPtr<NIOLoop> loop;
    nettest::Pair pair;
    NSmartPtr<NIOStream> stream;
    NSmartPtr<IORecorder> recorder;
};

TEST(NIOStream, ExactReadsInPieces)
{
    IOFixture f;
    ASSERT_TRUE(f.stream);
    NSmartPtr<NSocket> socket;
    f.stream->socket(socket);
    EXPECT_EQ(socket.get(), f.pair.client.get());
    f.stream->read(10, f.recorder->readCompletion(), nullptr);
    ioSend(f.pair.server, "abcd");
    (void)f.loop->run(0.05);
    EXPECT_TRUE(f.recorder->m_events.empty());
    EXPECT_EQ(f.stream->bytesWanted(), 6);
    ioSend(f.pair.server, "efghij");
    ASSERT_TRUE(f.pumpEvents(1));
    EXPECT_EQ(f.recorder->m_events, std::vector<std::string> { "read:abcdefghij" });

    // With a chunk callback the pieces go there and the completion gets no
    // data.
    f.stream->read(10, f.recorder->readCompletion(), f.recorder->chunkCallback());
    ioSend(f.pair.server, "1234");
    ASSERT_TRUE(f.pumpEvents(2));
    ioSend(f.pair.server, "567890");
    ASSERT_TRUE(f.pumpEvents(4));
    EXPECT_EQ(f.recorder->m_events,
        (std::vector<std::string> { "read:abcdefghij", "chunk:1234", "chunk:567890", "read-null:0" }));
    EXPECT_EQ(f.stream->totalBytesRead(), 20u);
}

TEST(NIOStream, WaitingDataArrivesFromTheLoop)
{
    IOFixture f;
    ASSERT_TRUE(f.stream);
    ioSend(f.pair.server, "xyz");
    ASSERT_EQ(f.pair.client->pollReadWithTimeout(1.0).m_code, 0);
    f.stream->read(3, f.recorder->readCompletion(), nullptr);
    EXPECT_TRUE(f.recorder->m_events.empty());
    ASSERT_TRUE(f.pumpEvents(1));
    EXPECT_EQ(f.recorder->m_events, std::vector<std::string> { "read:xyz" });
    // A read of nothing completes empty once data is there.
    ioSend(f.pair.server, "q");
    ASSERT_EQ(f.pair.client->pollReadWithTimeout(1.0).m_code, 0);
    f.stream->read(0, f.recorder->readCompletion(), nullptr);
    ASSERT_TRUE(f.pumpEvents(2));
    EXPECT_EQ(f.recorder->m_events[1], "read:");
}

// Two messages in one segment, read one after the other from inside the
// completion: the second comes from the same data.
TEST(NIOStream, ReadAgainFromTheCompletion)
{
    IOFixture f;
    ASSERT_TRUE(f.stream);
    f.recorder->m_readAgain = true;
    f.recorder->m_againCount = 4;
    f.stream->read(3, f.recorder->readCompletion(), nullptr);
    ioSend(f.pair.server, "one" "four");
    ASSERT_TRUE(f.pumpEvents(2));
    EXPECT_EQ(f.recorder->m_events, (std::vector<std::string> { "read:one", "read:four" }));
}

TEST(NIOStream, PeerClosingEndsTheRead)
{
    IOFixture f;
    ASSERT_TRUE(f.stream);
    f.stream->read(10, f.recorder->readCompletion(), nullptr);
    ioSend(f.pair.server, "abc");
    (void)f.loop->run(0.05);
    f.pair.server->close();
    ASSERT_TRUE(f.pumpEvents(1));
    (void)f.loop->run(0.05);
    EXPECT_EQ(f.recorder->m_events, std::vector<std::string> { "read-null:-103" });
}

TEST(NIOStream, StopSilencesTheRead)
{
    IOFixture f;
    ASSERT_TRUE(f.stream);
    f.stream->read(4, f.recorder->readCompletion(), nullptr);
    (void)f.loop->run(0.02);
    f.stream->stop();
    ioSend(f.pair.server, "data");
    (void)f.loop->run(0.1);
    EXPECT_TRUE(f.recorder->m_events.empty());
    // Also when the data was already waiting and the read was queued.
    IOFixture g;
    ASSERT_TRUE(g.stream);
    ioSend(g.pair.server, "data");
    ASSERT_EQ(g.pair.client->pollReadWithTimeout(1.0).m_code, 0);
    g.stream->read(4, g.recorder->readCompletion(), nullptr);
    g.stream->stop();
    (void)g.loop->run(0.1);
    EXPECT_TRUE(g.recorder->m_events.empty());
}

TEST(NIOStream, WritesGoOutInOrderWithOneCompletion)
{
    IOFixture f;
    ASSERT_TRUE(f.stream);
    std::string big(300000, 'b');
    EXPECT_EQ(f.stream->write("first:", 6, f.recorder->writeCompletion()).m_code, 0);
    EXPECT_EQ(f.stream->write(big.data(), big.size(), f.recorder->writeCompletion()).m_code, 0);
    std::string got;
    ASSERT_TRUE(nettest::pumpUntil(f.loop, [&] {
        got += ioReceiveNow(f.pair.server);
        return got.size() >= big.size() + 6 && !f.recorder->m_events.empty();
    }));
    (void)f.loop->run(0.05);
    EXPECT_EQ(got, "first:" + big);
    EXPECT_EQ(f.recorder->m_events, std::vector<std::string> { "write:0" });
    EXPECT_EQ(f.stream->totalBytesWritten(), big.size() + 6);
    // A write to a peer that is gone reports the failure.
    f.pair.server->close();
    (void)f.loop->run(0.05);
    // (The kernel may take a first write before it knows.)
    for (int i = 0; i < 20 && f.recorder->m_events.back() == "write:0"; ++i) {
        EXPECT_EQ(f.stream->write(big.data(), big.size(), f.recorder->writeCompletion()).m_code, 0);
        (void)f.loop->run(0.05);
    }
    EXPECT_NE(f.recorder->m_events.back(), "write:0");
}

} // namespace

// Records where each piece of a read was written.
class PieceRecordingStream : public NScriptedInputStream {
    N_CLASS(PieceRecordingStream, NScriptedInputStream)
public:
    NResult read(void* buffer, uint64_t length, uint64_t* got) override
    {
        NResult result = NScriptedInputStream::read(buffer, length, got);
        if (result.ok() && *got)
            m_pieces.push_back({ static_cast<uint8_t*>(buffer), *got });
        return result;
    }
    std::vector<std::pair<uint8_t*, uint64_t>> m_pieces;
};

// A large read whose bytes come in small pieces (a frame of megabytes over
// a slow link) fills one buffer: each piece lands right after the one
// before, in the same storage. Cutting the buffer to what had come after
// each piece let it shrink and grow again, copying the frame once per
// piece: 16 MiB in 4 KB pieces took a minute. A chunked read asks for all
// that is missing and hands out each piece as the input gives it.
TEST(NIOStream, LargeReadInSmallPiecesFillsOneBuffer)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<PieceRecordingStream> input = NMakeObject<PieceRecordingStream>();
    input->setChunkLimit(4096);
    NSmartPtr<NIOStream> stream;
    NIOStream::create(loop, input.get(), nullptr, "pieces", stream);
    NSmartPtr<IORecorder> recorder = NMakeObject<IORecorder>();
    constexpr size_t kSize = 1 << 20;
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i)
        bytes[i] = char(i * 7 + (i >> 12));
    stream->read(kSize, recorder->readCompletion(), nullptr);
    input->feed(bytes.data(), bytes.size());
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return !recorder->m_events.empty(); }));
    ASSERT_EQ(recorder->m_events.size(), 1u);
    EXPECT_TRUE(recorder->m_events[0] == "read:" + bytes);
    ASSERT_EQ(input->m_pieces.size(), kSize / 4096);
    uint8_t* base = input->m_pieces[0].first;
    uint64_t offset = 0;
    size_t moved = 0;
    for (const auto& piece : input->m_pieces) {
        if (piece.first != base + offset)
            ++moved;
        offset += piece.second;
    }
    EXPECT_EQ(moved, 0u) << "pieces written into a buffer that moved";

    // Chunked: each piece as it came (the input gives 64 KiB a read), all
    // of them handed out.
    input->m_pieces.clear();
    input->setChunkLimit(65536);
    recorder->m_events.clear();
    stream->read(kSize, recorder->readCompletion(), recorder->chunkCallback());
    input->feed(bytes.data(), bytes.size());
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] {
        return !recorder->m_events.empty() && recorder->m_events.back().rfind("read-null:", 0) == 0;
    }));
    std::string joined;
    for (size_t i = 0; i + 1 < recorder->m_events.size(); ++i) {
        const std::string& event = recorder->m_events[i];
        ASSERT_EQ(event.rfind("chunk:", 0), 0u);
        EXPECT_EQ(event.size() - 6, 65536u) << i;
        joined += event.substr(6);
    }
    EXPECT_EQ(recorder->m_events.size(), kSize / 65536 + 1);
    EXPECT_TRUE(joined == bytes);
    EXPECT_EQ(recorder->m_events.back(), "read-null:0");
}

// Takes what a read hands out and lets it go at once, as a reader that
// does not keep a message it cannot use.
class LengthRecorder : public NObject {
    N_CLASS(LengthRecorder, NObject)
public:
    void readDone(NSmartPtr<NIOStream>, NSmartPtr<NMutableData> data, NResult result)
    {
        m_lengths.push_back(data ? int64_t(data->length()) : -int64_t(1000 + result.m_code));
    }
    std::vector<int64_t> m_lengths;
};

// A peer's frame of megabytes leaves nothing behind in the stream once its
// reader let it go, also when no read follows: the stream kept the buffer
// it had grown for it, 4 MiB held for a path that had stopped reading until
// the path went. Small reads keep reusing one buffer.
TEST(NIOStream, ALargeReadsBufferGoesWithIt)
{
    if (!NAllocationHook::available())
        GTEST_SKIP() << "the heap is counted under AddressSanitizer (scripts/test builds with it)";
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<NScriptedInputStream> input = NMakeObject<NScriptedInputStream>();
    input->setChunkLimit(65536);
    NSmartPtr<NIOStream> stream;
    NIOStream::create(loop, input.get(), nullptr, "large", stream);
    NSmartPtr<LengthRecorder> recorder = NMakeObject<LengthRecorder>();
    auto completion = [&] { return NIOStreamReadCompletion::create(recorder.get(), &LengthRecorder::readDone); };

    // A small read first, so the usual buffer is there before the count.
    stream->read(16, completion(), nullptr);
    input->feed(std::string(16, 'a').data(), 16);
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return recorder->m_lengths.size() == 1; }));
    constexpr size_t kSize = 4 << 20;
    std::vector<uint8_t> frame(kSize, 0x5a);
    const int64_t before = NAllocationHook::processHeapBytes();
    stream->read(kSize, completion(), nullptr);
    input->feed(frame);
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return recorder->m_lengths.size() == 2; }));
    EXPECT_EQ(recorder->m_lengths[1], int64_t(kSize));
    const int64_t after = NAllocationHook::processHeapBytes();
    EXPECT_LT(after - before, int64_t(512 << 10)) << "the stream kept the frame's buffer: " << before << " -> "
                                                  << after << " bytes on the heap";

    // The next small read is served as before.
    stream->read(3, completion(), nullptr);
    input->feed("xyz", 3);
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return recorder->m_lengths.size() == 3; }));
    EXPECT_EQ(recorder->m_lengths[2], 3);
}
