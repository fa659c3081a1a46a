#include "transport/QVPMultichannelFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/text/NString.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/QVPRecordingHeader.h"

using transporttest::bytesOf;
using transporttest::fromHex;
using transporttest::hex;

namespace {

std::vector<uint8_t> packet(uint8_t type, int64_t channel, int64_t time, const std::vector<uint8_t>& payload)
{
    uint8_t header[kQVPMaxPacketHeader];
    uint64_t length = QVPEncodePacketHeader(type, channel, time, payload.size(), header);
    std::vector<uint8_t> bytes(header, header + length);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<uint8_t> written(const NWriteByteBuffer& buffer)
{
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

} // namespace

TEST(QVPMultichannelFormat, EncodesPacketsByteExact)
{
    struct Case {
        const char* name;
        uint8_t type;
        int64_t channel;
        int64_t time;
        std::string payloadHex;
        std::string expected;
    };
    const Case cases[] = {
        { "data on channel 1", QVPC_ChannelData, 1, 0, "68656c6c6f", "00 02 0a 68 65 6c 6c 6f" },
        { "empty control packet", QVPC_InjectSAS, 0, 0, "", "08 00 00" },
        { "ack request 500000", QVPC_AckRequest, 0, 0, "c0843d", "01 00 06 c0 84 3d" },
        { "ack request -1000000", QVPC_AckRequest, 0, 0, "ff887a", "01 00 06 ff 88 7a" },
        { "ack request -1", QVPC_AckRequest, 0, 0, "01", "01 00 02 01" },
        { "channel 64", QVPC_ChannelData, 64, 0, "", "00 80 01 00" },
        { "recorded data carries a time", QVPC_RecordedChannelData, 1, 1000, "abcd", "80 02 d0 0f 04 ab cd" },
        { "recorded end", QVPC_RecordedEnd, 0, 5, "", "84 00 0a 00" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(packet(c.type, c.channel, c.time, fromHex(c.payloadHex))), c.expected);
    }

    NWriteByteBuffer control;
    std::vector<uint8_t> payload = fromHex("c0843d");
    ASSERT_EQ(QVPWriteControlPacket(control, QVPC_AckRequest, payload.data(), payload.size()).m_code, 0);
    EXPECT_EQ(hex(written(control)), "01 00 06 c0 84 3d");
}

TEST(QVPMultichannelFormat, ParsesWholePacketsOnly)
{
    struct Case {
        const char* name;
        std::string bytes;
        int32_t result;
        uint8_t type = 0;
        int64_t channel = 0;
        int64_t time = 0;
        uint64_t length = 0;
        uint64_t size = 0;
    };
    const Case cases[] = {
        { "data packet with bytes after it", "00 02 0a 68 65 6c 6c 6f 09", 0, 0, 1, 0, 5, 8 },
        { "empty control packet", "0b 00 00", 0, 11, 0, 0, 0, 3 },
        { "recorded data", "80 02 d0 0f 04 ab cd", 0, 128, 1, 1000, 2, 7 },
        { "nothing", "", kNResultInsufficientData },
        { "type only", "00", kNResultInsufficientData },
        { "channel varint cut", "00 80", kNResultInsufficientData },
        { "no length", "00 02", kNResultInsufficientData },
        // A complete header tells the size the packet will have.
        { "payload one byte short", "00 02 0a 68 65 6c 6c", kNResultInsufficientData, 0, 0, 0, 0, 8 },
        { "recorded without its time", "80 02", kNResultInsufficientData },
        { "channel varint of eleven bytes", "00 ff ff ff ff ff ff ff ff ff ff 01 00", kNResultFail },
        { "length varint of eleven bytes", "00 02 ff ff ff ff ff ff ff ff ff ff 01", kNResultFail },
        { "negative length", "00 02 01", kNResultOverflow },
        // 1 MiB + 1: refused from the header alone, before any payload.
        { "payload above 1 MiB", "00 02 82 80 80 01", kNResultOverflow },
        // Exactly 1 MiB is allowed: it waits for its payload.
        { "payload of 1 MiB", "00 02 80 80 80 01", kNResultInsufficientData, 0, 0, 0, 0, 6 + (1 << 20) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = fromHex(c.bytes);
        QVPMultichannelPacket parsed;
        NResult result = QVPParseMultichannelPacket(bytes.data(), bytes.size(), parsed);
        EXPECT_EQ(result.m_code, c.result);
        if (c.result == kNResultInsufficientData)
            EXPECT_EQ(parsed.size, c.size);
        if (c.result != 0)
            continue;
        EXPECT_EQ(parsed.type, c.type);
        EXPECT_EQ(parsed.channel, c.channel);
        EXPECT_EQ(parsed.time, c.time);
        EXPECT_EQ(parsed.length, c.length);
        EXPECT_EQ(parsed.size, c.size);
        EXPECT_EQ(parsed.payload, bytes.data() + (c.size - c.length));
    }
}

TEST(QVPMultichannelFormat, FramesChannelZeroMessages)
{
    struct Case {
        const char* name;
        QVPChannelZeroFraming framing;
        int32_t type;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        { "legacy hello", QVPChannelZeroFraming::Legacy, 1, std::string("QVP001.004.000") + '\0',
            "01 00 0f 00 51 56 50 30 30 31 2e 30 30 34 2e 30 30 30 00" },
        { "legacy empty body", QVPChannelZeroFraming::Legacy, 62, "", "3e 00 00 00" },
        { "legacy code above 255", QVPChannelZeroFraming::Legacy, 0x1234, "x", "34 12 01 00 78" },
        // A code below 64 takes one varint byte: L is 1, written 02.
        { "varint empty body", QVPChannelZeroFraming::Varint, 61, "", "02 7a" },
        { "varint close channel 1", QVPChannelZeroFraming::Varint, 52, "\x02", "04 68 02" },
        { "varint code of two bytes", QVPChannelZeroFraming::Varint, 101, "", "04 ca 01" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NWriteByteBuffer framed;
        std::vector<uint8_t> body = bytesOf(c.body);
        ASSERT_EQ(QVPFrameChannelZeroMessage(c.framing, c.type, body.data(), body.size(), framed).m_code, 0);
        std::vector<uint8_t> bytes = written(framed);
        EXPECT_EQ(hex(bytes), c.expected);

        // Parsed back whole, and -10 for every shorter front.
        QVPChannelZeroMessage message;
        ASSERT_EQ(QVPParseChannelZeroMessage(c.framing, bytes.data(), bytes.size(), message).m_code, 0);
        EXPECT_EQ(message.type, c.type);
        EXPECT_EQ(std::string(message.body, message.body + message.length), c.body);
        EXPECT_EQ(message.size, bytes.size());
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            EXPECT_EQ(QVPParseChannelZeroMessage(c.framing, bytes.data(), cut, message).m_code,
                kNResultInsufficientData)
                << "cut at " << cut;
        }
    }
}

// A varint-framed type reaches the listeners as a 16-bit command code, as
// the legacy framing's type field holds one.
TEST(QVPMultichannelFormat, CutsVarintTypesToSixteenBits)
{
    struct Case {
        const char* name;
        int64_t type;
        int32_t code;
    };
    const Case cases[] = {
        { "largest code", 65535, 65535 },
        { "one above", 65536 + 11, 11 },
        { "far above", (int64_t(1) << 40) + 101, 101 },
        { "negative", -1, 65535 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NWriteByteBuffer framed;
        ASSERT_EQ(framed.writeVarint(int64_t(NVarintEncodedLength(c.type))).m_code, 0);
        ASSERT_EQ(framed.writeVarint(c.type).m_code, 0);
        std::vector<uint8_t> bytes = written(framed);
        QVPChannelZeroMessage message;
        ASSERT_EQ(QVPParseChannelZeroMessage(QVPChannelZeroFraming::Varint, bytes.data(), bytes.size(), message).m_code,
            0);
        EXPECT_EQ(message.type, c.code);
        EXPECT_EQ(message.length, 0u);
    }
}

TEST(QVPMultichannelFormat, RefusesChannelZeroMessagesItCannotCarry)
{
    // A legacy length field has 16 bits: a longer body is refused whole
    // instead of being announced with a cut length.
    std::vector<uint8_t> body(65536, 'a');
    NWriteByteBuffer legacy;
    EXPECT_EQ(QVPFrameChannelZeroMessage(QVPChannelZeroFraming::Legacy, 40, body.data(), body.size(), legacy).m_code,
        kNResultOverflow);
    EXPECT_EQ(legacy.length(), 0u);
    NWriteByteBuffer fits;
    EXPECT_EQ(QVPFrameChannelZeroMessage(QVPChannelZeroFraming::Legacy, 40, body.data(), 65535, fits).m_code, 0);
    EXPECT_EQ(fits.length(), 65539u);

    struct Case {
        const char* name;
        std::string bytes;
        int32_t result;
    };
    const Case cases[] = {
        // 16 MiB + 1 announced: refused before anything is buffered.
        { "above 16 MiB", "82 80 80 10", kNResultOverflow },
        { "negative length", "01 02", kNResultOverflow },
        { "length of eleven bytes", "ff ff ff ff ff ff ff ff ff ff 01", kNResultFail },
        // Complete, but no type inside: an error, not a wait for more.
        { "empty message", "00 7a", kNResultFail },
        { "type cut by the length", "02 ff 01", kNResultFail },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = fromHex(c.bytes);
        QVPChannelZeroMessage message;
        EXPECT_EQ(QVPParseChannelZeroMessage(QVPChannelZeroFraming::Varint, bytes.data(), bytes.size(), message).m_code,
            c.result);
    }
}

TEST(QVPMultichannelFormat, VarintStrings)
{
    NSmartPtr<NString> text;
    NString::withCString("gr\xc3\xbc\xc3\x9f" "e", text);
    NWriteByteBuffer buffer;
    ASSERT_EQ(writeVarintString(buffer, text).m_code, 0);
    ASSERT_EQ(writeVarintString(buffer, nullptr).m_code, 0);
    EXPECT_EQ(hex(written(buffer)), "0e 67 72 c3 bc c3 9f 65 00");

    NByteReader reader { buffer.bytes(), buffer.length(), 0 };
    NSmartPtr<NString> read;
    ASSERT_EQ(readVarintString(reader, read).m_code, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->stdString(), text->stdString());
    ASSERT_EQ(readVarintString(reader, read).m_code, 0);
    EXPECT_FALSE(read);
    EXPECT_EQ(reader.m_position, reader.m_length);

    struct Case {
        const char* name;
        std::string bytes;
        int32_t result;
        bool hasString;
        uint64_t position;
    };
    const Case cases[] = {
        { "negative count is no string", "01 41", 0, false, 1 },
        { "count beyond the bytes", "0a 41 42", kNResultInsufficientData, false, 0 },
        { "not UTF-8", "04 ff fe", kNResultFail, false, 0 },
        { "count varint cut", "80", kNResultInsufficientData, false, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = fromHex(c.bytes);
        NByteReader cursor { bytes.data(), bytes.size(), 0 };
        NSmartPtr<NString> string;
        EXPECT_EQ(readVarintString(cursor, string).m_code, c.result);
        EXPECT_EQ(bool(string), c.hasString);
        EXPECT_EQ(cursor.m_position, c.position);
    }
}

TEST(QVPRecordingHeader, EncodesAndDecodesTheVersionString)
{
    QVPRecordingHeader version(1, 4, 0);
    NWriteByteBuffer buffer;
    ASSERT_EQ(version.encode(buffer).m_code, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.bytes()), buffer.length()),
        std::string("QVP001.004.000") + '\0');

    QVPRecordingHeader outOfRange(1000, 0, 0);
    NWriteByteBuffer refused;
    EXPECT_EQ(outOfRange.encode(refused).m_code, kNResultInvalidArguments);

    struct Case {
        const char* name;
        std::string bytes;
        int32_t result;
        int32_t major = 0;
        int32_t minor = 0;
        int32_t patch = 0;
    };
    const std::string nul(1, '\0');
    const Case cases[] = {
        { "1.4.0", "QVP001.004.000" + nul, 0, 1, 4, 0 },
        { "2.0.999", "QVP002.000.999" + nul, 0, 2, 0, 999 },
        { "one byte more", "QVP001.004.000" + nul + "x", kNResultFail },
        { "fourteen bytes", "QVP001.004.000", kNResultInsufficientData },
        { "other prefix", "QVX001.004.000" + nul, kNResultFail },
        { "letter in a number", "QVP001.0a4.000" + nul, kNResultFail },
        { "no zero byte", "QVP001.004.0000", kNResultFail },
        { "wrong separator", "QVP001-004.000" + nul, kNResultFail },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = bytesOf(c.bytes);
        NByteReader reader { bytes.data(), bytes.size(), 0 };
        QVPRecordingHeader decoded;
        EXPECT_EQ(decoded.decode(reader).m_code, c.result);
        if (c.result != 0) {
            EXPECT_EQ(reader.m_position, 0u);
            continue;
        }
        EXPECT_EQ(reader.m_position, 15u);
        EXPECT_EQ(decoded.m_major, c.major);
        EXPECT_EQ(decoded.m_minor, c.minor);
        EXPECT_EQ(decoded.m_patch, c.patch);
    }
}

TEST(QVPRecordingHeader, ComparesMajorAndMinorOnly)
{
    EXPECT_FALSE(QVPRecordingHeader(1, 2, 999).isAbove(1, 2));
    EXPECT_TRUE(QVPRecordingHeader(1, 3, 0).isAbove(1, 2));
    EXPECT_FALSE(QVPRecordingHeader(1, 3, 0).isAbove(1, 3));
    EXPECT_TRUE(QVPRecordingHeader(2, 0, 0).isAbove(1, 3));
}
