#include "transport/QVPMultichannelFormat.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "QVPMultichannel"

NResult QVPParseMultichannelPacket(const uint8_t* bytes, uint64_t length, QVPMultichannelPacket& out)
{
    out.size = 0;
    if (!length)
        return NResult { kNResultInsufficientData };
    NByteReader reader { bytes, length, 1 };
    uint8_t type = bytes[0];
    int64_t channel = 0;
    NResult result = reader.readVarint(&channel);
    if (result.failed())
        return result;
    int64_t time = 0;
    if (type >= QVPC_RecordedChannelData) {
        result = reader.readVarint(&time);
        if (result.failed())
            return result;
    }
    int64_t payloadLength = 0;
    result = reader.readVarint(&payloadLength);
    if (result.failed())
        return result;
    // Refused before the payload arrives, so nothing is ever buffered for it.
    if (payloadLength < 0 || uint64_t(payloadLength) > kQVPMaxPacketPayload) {
        NLog(kModule, nullptr, 1, "packet of type %d with a payload of %lld bytes refused", int(type),
            (long long)payloadLength);
        return NResult { kNResultOverflow };
    }
    if (length - reader.m_position < uint64_t(payloadLength)) {
        out.size = reader.m_position + uint64_t(payloadLength);
        return NResult { kNResultInsufficientData };
    }
    out.type = type;
    out.channel = channel;
    out.time = time;
    out.payload = bytes + reader.m_position;
    out.length = uint64_t(payloadLength);
    out.size = reader.m_position + uint64_t(payloadLength);
    return NResult { kNResultOK };
}

uint64_t QVPEncodePacketHeader(uint8_t type, int64_t channel, int64_t time, uint64_t payloadLength, uint8_t* out)
{
    uint64_t n = 0;
    out[n++] = type;
    n += NVarintEncode(channel, out + n);
    if (type >= QVPC_RecordedChannelData)
        n += NVarintEncode(time, out + n);
    n += NVarintEncode(int64_t(payloadLength), out + n);
    return n;
}

NResult QVPWriteControlPacket(NWriteByteBuffer& out, uint8_t type, const uint8_t* payload, uint64_t length)
{
    uint8_t header[kQVPMaxPacketHeader];
    uint64_t headerLength = QVPEncodePacketHeader(type, 0, 0, length, header);
    NResult result = out.writeBytes(header, headerLength);
    if (result.failed() || !length)
        return result;
    return out.writeBytes(payload, length);
}

NResult QVPParseChannelZeroMessage(QVPChannelZeroFraming framing, const uint8_t* bytes, uint64_t length,
    QVPChannelZeroMessage& out)
{
    if (framing == QVPChannelZeroFraming::Legacy) {
        if (length < 4)
            return NResult { kNResultInsufficientData };
        uint64_t bodyLength = uint64_t(bytes[2]) | uint64_t(bytes[3]) << 8;
        if (length - 4 < bodyLength)
            return NResult { kNResultInsufficientData };
        out.type = int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8);
        out.body = bytes + 4;
        out.length = bodyLength;
        out.size = 4 + bodyLength;
        return NResult { kNResultOK };
    }
    NByteReader reader { bytes, length, 0 };
    int64_t framed = 0;
    NResult result = reader.readVarint(&framed);
    if (result.failed())
        return result;
    if (framed < 0 || uint64_t(framed) > kQVPMaxChannelZeroMessage) {
        NLog(kModule, nullptr, 1, "channel-zero message of %lld bytes refused", (long long)framed);
        return NResult { kNResultOverflow };
    }
    uint64_t start = reader.m_position;
    if (length - start < uint64_t(framed))
        return NResult { kNResultInsufficientData };
    // The type must lie inside the framed bytes; -10 here would read as
    // "wait for more" although the message is complete.
    NByteReader inner { bytes + start, uint64_t(framed), 0 };
    int64_t type = 0;
    if (inner.readVarint(&type).failed()) {
        NLog(kModule, nullptr, 1, "channel-zero message of %lld bytes without a type", (long long)framed);
        return NResult { kNResultFail };
    }
    // Command codes have 16 bits in both framings: the varint's low 16 bits
    // are the code.
    out.type = int32_t(uint16_t(uint64_t(type)));
    out.body = bytes + start + inner.m_position;
    out.length = uint64_t(framed) - inner.m_position;
    out.size = start + uint64_t(framed);
    return NResult { kNResultOK };
}

NResult QVPFrameChannelZeroMessage(QVPChannelZeroFraming framing, int32_t type, const uint8_t* body,
    uint64_t length, NWriteByteBuffer& out)
{
    if (framing == QVPChannelZeroFraming::Legacy) {
        // A longer body would be announced with a cut length, and the peer
        // would read the rest of it as further messages.
        if (length > 0xFFFF) {
            NLog(kModule, nullptr, 1, "message %d of %llu bytes does not fit the legacy framing", int(type),
                (unsigned long long)length);
            return NResult { kNResultOverflow };
        }
        uint8_t header[4] = { uint8_t(type), uint8_t(uint32_t(type) >> 8), uint8_t(length), uint8_t(length >> 8) };
        NResult result = out.writeBytes(header, 4);
        if (result.failed() || !length)
            return result;
        return out.writeBytes(body, length);
    }
    uint64_t framed = NVarintEncodedLength(type) + length;
    if (framed > kQVPMaxChannelZeroMessage) {
        NLog(kModule, nullptr, 1, "message %d of %llu bytes is too long to send", int(type),
            (unsigned long long)length);
        return NResult { kNResultOverflow };
    }
    NResult result = out.writeVarint(int64_t(framed));
    if (result.ok())
        result = out.writeVarint(type);
    if (result.failed() || !length)
        return result;
    return out.writeBytes(body, length);
}

NResult writeVarintString(NWriteByteBuffer& writer, NString* string)
{
    if (!string)
        return writer.writeVarint(0);
    // The bytes rather than the C string, so that a NUL inside stays.
    NSmartPtr<NData> bytes;
    string->dataUsingEncoding(kNStringEncodingUTF8, bytes);
    if (!bytes) {
        NLog(kModule, nullptr, 1, "string cannot be written as UTF-8");
        return NResult { kNResultFail };
    }
    uint64_t length = bytes->length();
    NResult result = writer.writeVarint(int64_t(length));
    if (result.failed() || !length)
        return result;
    return writer.writeBytes(bytes->bytes(), length);
}

NResult readVarintString(NByteReader& reader, NSmartPtr<NString>& out)
{
    out = nullptr;
    uint64_t start = reader.m_position;
    int64_t count = 0;
    NResult result = reader.readVarint(&count);
    if (result.failed())
        return result;
    if (count <= 0)
        return NResult { kNResultOK };
    if (reader.m_length - reader.m_position < uint64_t(count)) {
        reader.m_position = start;
        return NResult { kNResultInsufficientData };
    }
    NString::withBytes(reader.m_data + reader.m_position, uint64_t(count), kNStringEncodingUTF8, out);
    if (!out) {
        NLog(kModule, nullptr, 1, "string of %lld bytes is not UTF-8", (long long)count);
        reader.m_position = start;
        return NResult { kNResultFail };
    }
    reader.m_position += uint64_t(count);
    return NResult { kNResultOK };
}
