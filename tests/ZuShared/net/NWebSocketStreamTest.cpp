// The websocket framing streams: frame sizes and masking on the way out,
// frames taken apart on the way in (split headers, small buffers, control
// and text frames, continuations, lengths that cannot be), both directions
// together, and the asynchronous read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/NetTestSupport.h"
#include "tests/support/NScriptedInputStream.h"

namespace {

struct WsWritten {
    NSmartPtr<NMutableData> data;
    NSmartPtr<NWebSocketOutputStream> stream;
};

WsWritten wsWriter(NWebSocketRole role)
{
    WsWritten w;
    NMutableData::create(w.data);
    NSmartPtr<NDataOutputStream> sink;
    NDataOutputStream::withData(w.data, sink);
    NWebSocketOutputStream::create(sink, role, w.stream);
    return w;
}

std::vector<uint8_t> wsFrame(uint8_t first, const std::string& payload, bool masked = false, uint32_t key = 0x11223344)
{
    std::vector<uint8_t> frame { first };
    size_t n = payload.size();
    uint8_t mask = masked ? 0x80 : 0;
    if (n < 126) {
        frame.push_back(uint8_t(mask | n));
    } else if (n < 65536) {
        frame.insert(frame.end(), { uint8_t(mask | 126), uint8_t(n >> 8), uint8_t(n) });
    } else {
        frame.push_back(uint8_t(mask | 127));
        for (int i = 7; i >= 0; --i)
            frame.push_back(uint8_t(uint64_t(n) >> (8 * i)));
    }
    uint8_t keyBytes[4] = { uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key) };
    if (masked)
        frame.insert(frame.end(), keyBytes, keyBytes + 4);
    for (size_t i = 0; i < n; ++i)
        frame.push_back(uint8_t(payload[i]) ^ (masked ? keyBytes[i % 4] : 0));
    return frame;
}

struct WsRead {
    int32_t code;
    std::string bytes;
};

WsRead wsRead(NWebSocketInputStream* stream, size_t length)
{
    std::string buffer(length, '\0');
    uint64_t got = 99;
    NResult result = stream->read(buffer.data(), length, &got);
    buffer.resize(size_t(got));
    return { result.m_code, buffer };
}

TEST(NWebSocketOutputStream, HeaderSizesAndMasking)
{
    struct Case {
        size_t length;
        size_t header;
        uint8_t length7;
    };
    const Case cases[] = { { 0, 6, 0 }, { 125, 6, 125 }, { 126, 8, 126 }, { 65535, 8, 126 }, { 65536, 14, 127 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        WsWritten w = wsWriter(NWebSocketRole::Client);
        std::string payload(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i)
            payload[i] = char(i * 7);
        ASSERT_EQ(w.stream->write(payload.data(), payload.size()).m_code, 0);
        ASSERT_EQ(w.data->length(), c.header + c.length);
        const uint8_t* frame = w.data->bytes();
        EXPECT_EQ(frame[0], 0x82);
        EXPECT_EQ(frame[1], 0x80 | c.length7);
        const uint8_t* key = frame + c.header - 4;
        std::string unmasked(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i)
            unmasked[i] = char(frame[c.header + i] ^ key[i % 4]);
        EXPECT_EQ(unmasked, payload);
        EXPECT_EQ(w.stream->totalBytesWritten(), c.header + c.length);
    }
}

TEST(NWebSocketOutputStream, ServerFramesCarryNoKey)
{
    WsWritten w = wsWriter(NWebSocketRole::Server);
    ASSERT_EQ(w.stream->write("hello", 5).m_code, 0);
    std::vector<uint8_t> expected = wsFrame(0x82, "hello");
    EXPECT_EQ(std::vector<uint8_t>(w.data->bytes(), w.data->bytes() + w.data->length()), expected);
}

TEST(NWebSocketOutputStream, MaskingMatchesBytewiseXorAtEveryOffset)
{
    const uint8_t key[4] = { 0xA1, 0x02, 0xF3, 0x44 };
    for (uint64_t position = 0; position < 4; ++position) {
        for (size_t length : { 0, 1, 7, 8, 9, 31 }) {
            std::vector<uint8_t> bytes(length), expected(length);
            for (size_t i = 0; i < length; ++i) {
                bytes[i] = uint8_t(i * 13 + 5);
                expected[i] = bytes[i] ^ key[(position + i) % 4];
            }
            NWebSocketOutputStream::applyMask(bytes.data(), length, key, position);
            EXPECT_EQ(bytes, expected) << position << " " << length;
        }
    }
}

TEST(NWebSocketInputStream, BinaryFrameInPiecesOfTheBuffer)
{
    NSmartPtr<NScriptedInputStream> inner = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NWebSocketInputStream> stream;
    NWebSocketInputStream::create(inner, stream);
    inner->feed(wsFrame(0x82, "0123456789"));
    inner->feed(wsFrame(0x82, "next"));
    EXPECT_EQ(wsRead(stream, 4).bytes, "0123");
    WsRead second = wsRead(stream, 4);
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.bytes, "4567");
    EXPECT_EQ(wsRead(stream, 4).bytes, "89");
    WsRead next = wsRead(stream, 100);
    EXPECT_EQ(next.code, 0);
    EXPECT_EQ(next.bytes, "next");
    EXPECT_EQ(wsRead(stream, 4).code, kNResultSocketEmpty);
}

TEST(NWebSocketInputStream, ControlTextAndContinuationCodes)
{
    NSmartPtr<NScriptedInputStream> inner = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NWebSocketInputStream> stream;
    NWebSocketInputStream::create(inner, stream);
    inner->feed(wsFrame(0x89, "pi"));          // ping with two bytes
    inner->feed(wsFrame(0x00, "cont"));        // a continuation after it
    inner->feed(wsFrame(0x01, "te", true));    // masked text, not final
    inner->feed(wsFrame(0x80, "xt"));          // its continuation
    inner->feed(wsFrame(0x82, ""));            // an empty binary frame
    inner->feed(wsFrame(0x82, "b"));
    struct Step {
        size_t length;
        int32_t code;
        const char* bytes;
    };
    const Step steps[] = {
        { 8, kNResultWebSocketControlFrame, "" },
        { 8, kNResultWebSocketControlFrame, "pi" },
        { 8, kNResultWebSocketControlFrame, "cont" },
        { 8, kNResultWebSocketTextFrame, "te" },
        { 8, kNResultWebSocketTextFrame, "xt" },
        { 8, kNResultSocketEmpty, "" }, // the empty binary frame is consumed
        { 8, kNResultOK, "b" },
    };
    for (const Step& step : steps) {
        WsRead read = wsRead(stream, step.length);
        EXPECT_EQ(read.code, step.code) << step.bytes;
        EXPECT_EQ(read.bytes, step.bytes);
    }
}

TEST(NWebSocketInputStream, HeaderSplitAcrossReadsLosesNothing)
{
    NSmartPtr<NScriptedInputStream> inner = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NWebSocketInputStream> stream;
    NWebSocketInputStream::create(inner, stream);
    std::string payload(300, 'p');
    std::vector<uint8_t> frame = wsFrame(0x82, payload, true);
    inner->feed(frame.data(), 1);
    EXPECT_EQ(wsRead(stream, 512).code, kNResultSocketEmpty);
    inner->feed(frame.data() + 1, 3); // the extended length, not yet the key
    EXPECT_EQ(wsRead(stream, 512).code, kNResultSocketEmpty);
    inner->feed(frame.data() + 4, frame.size() - 4);
    std::string got;
    while (got.size() < payload.size()) {
        WsRead read = wsRead(stream, 64);
        ASSERT_EQ(read.code, 0);
        got += read.bytes;
    }
    EXPECT_EQ(got, payload);
    EXPECT_EQ(stream->totalBytesRead(), frame.size());
}

TEST(NWebSocketInputStream, LengthWithTheTopBitSetFails)
{
    NSmartPtr<NScriptedInputStream> inner = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NWebSocketInputStream> stream;
    NWebSocketInputStream::create(inner, stream);
    std::vector<uint8_t> frame { 0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1, 'x' };
    inner->feed(frame);
    EXPECT_EQ(wsRead(stream, 8).code, kNResultFail);
    EXPECT_EQ(wsRead(stream, 8).code, kNResultFail); // and stays failed
    // The largest length that can be is taken as it is.
    NSmartPtr<NScriptedInputStream> inner2 = NMakeObject<NScriptedInputStream>();
    NWebSocketInputStream::create(inner2, stream);
    inner2->feed(std::vector<uint8_t> { 0x82, 127, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'y' });
    EXPECT_EQ(wsRead(stream, 8).bytes, "y");
    int64_t remaining = 0;
    EXPECT_EQ(stream->frameInfo(nullptr, &remaining).m_code, 0);
    EXPECT_EQ(remaining, INT64_MAX - 1);
}

TEST(NWebSocketStreams, ClientFramesReadBackThroughTheInputStream)
{
    WsWritten w = wsWriter(NWebSocketRole::Client);
    std::string all;
    for (size_t length : { 1, 125, 126, 4000, 70000 }) {
        std::string payload(length, '\0');
        for (size_t i = 0; i < length; ++i)
            payload[i] = char((i * 31 + length) & 0xFF);
        ASSERT_EQ(w.stream->write(payload.data(), payload.size()).m_code, 0);
        all += payload;
    }
    NSmartPtr<NScriptedInputStream> inner = NMakeObject<NScriptedInputStream>();
    inner->setChunkLimit(1000);
    inner->feed(w.data->bytes(), w.data->length());
    NSmartPtr<NWebSocketInputStream> stream;
    NWebSocketInputStream::create(inner, stream);
    std::string got;
    for (;;) {
        WsRead read = wsRead(stream, 3000);
        if (read.code == kNResultSocketEmpty && read.bytes.empty() && got.size() == all.size())
            break;
        ASSERT_TRUE(read.code == 0 || read.code == kNResultSocketEmpty) << read.code;
        got += read.bytes;
    }
    EXPECT_EQ(got, all);
}

class WsAsyncReader : public NObject {
    N_CLASS(WsAsyncReader, NObject)
public:
    void onFrame(NSmartPtr<NWebSocketInputStream>, NResult result, int32_t opcode, const uint8_t* bytes, uint64_t count,
        bool final)
    {
        m_code = result.m_code;
        m_opcode = opcode;
        m_bytes.assign(reinterpret_cast<const char*>(bytes), size_t(count));
        m_final = final;
        ++m_calls;
    }
    int m_calls = 0;
    int32_t m_code = 1;
    int32_t m_opcode = -1;
    std::string m_bytes;
    bool m_final = false;
};

TEST(NWebSocketInputStream, AsynchronousReadReportsTheFrame)
{
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    NSmartPtr<NScriptedInputStream> inner = NMakeObject<NScriptedInputStream>();
    NSmartPtr<NWebSocketInputStream> stream;
    NWebSocketInputStream::create(inner, stream);
    NSmartPtr<WsAsyncReader> reader = NMakeObject<WsAsyncReader>();
    stream->readAsync(loop, NWebSocketReadCompletion::create(reader.get(), &WsAsyncReader::onFrame));
    inner->feed(wsFrame(0x81, "text frame"));
    ASSERT_TRUE(nettest::pumpUntil(loop, [&] { return reader->m_calls > 0; }));
    EXPECT_EQ(reader->m_code, 0);
    EXPECT_EQ(reader->m_opcode, 1);
    EXPECT_EQ(reader->m_bytes, "text frame");
    EXPECT_TRUE(reader->m_final);
    stream->cancelAsyncRead();
}

} // namespace
