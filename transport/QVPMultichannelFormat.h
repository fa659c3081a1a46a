#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"
#include "ZuShared/object/NSmartPtr.h"

struct NByteReader;
class NString;
class NWriteByteBuffer;

// The bytes of one protocol connection's stream. Before multichannel mode
// the stream is a row of channel-zero messages; afterwards every byte in
// both directions belongs to a multichannel packet:
//
//     type (1 byte), channel (varint), [time (varint), types 128 and up],
//     length (varint), payload
//
// Every varint is the zig-zag varint of NVarint.h. Control packets (types 1
// to 13) travel on channel 0; channel-zero messages travel as the payload of
// data packets on channel 0, cut anywhere.

enum QVPCPacketType : uint8_t {
    QVPC_ChannelData = 0,
    QVPC_AckRequest = 1,
    QVPC_Ack = 2,
    QVPC_NetInfoRequest = 3,
    QVPC_NetInfo = 4,
    QVPC_AskAuthRequest = 5,
    QVPC_AskAuthResponse = 6,
    QVPC_ChannelPriority = 7,
    QVPC_InjectSAS = 8,
    QVPC_CurtainMode = 9,
    QVPC_CurtainModeStatus = 10,
    QVPC_QueryCurtainModeStatus = 11,
    QVPC_PeerInfo = 12,
    QVPC_FileServerStats = 13,
    QVPC_RecordedChannelData = 128,
    QVPC_RecordedChannelOpen = 129,
    QVPC_RecordedChannelClose = 130,
    QVPC_RecordedMarker = 131,
    QVPC_RecordedEnd = 132,
};

// The writer cuts channel data into packets of at most this many bytes.
constexpr uint64_t kQVPMaxDataPacketPayload = 65536;
// Control packets that leave the writer on their own go in batches of whole
// packets of at most this many bytes (a single larger packet leaves alone);
// those queued when data goes out lead that data's one gathered write.
constexpr uint64_t kQVPControlBatchLimit = 8192;
// What a reader accepts from a peer: a larger payload or message fails the
// stream before anything is buffered for it.
constexpr uint64_t kQVPMaxPacketPayload = 1 << 20;
constexpr uint64_t kQVPMaxChannelZeroMessage = 16 << 20;
// Type byte, channel, time and length varints.
constexpr uint64_t kQVPMaxPacketHeader = 31;

// One packet found at the front of some bytes. `payload` points into them.
struct QVPMultichannelPacket {
    uint8_t type = 0;
    int64_t channel = 0;
    int64_t time = 0; // types 128 and up only
    const uint8_t* payload = nullptr;
    uint64_t length = 0;
    uint64_t size = 0; // header and payload
};

// Takes the packet at the front of `bytes`: 0; -10 while the header or the
// payload is not complete (more bytes may complete it: once the header is
// there, `out.size` tells the whole packet's size, and is 0 before); -1 for
// a varint that does not end within ten bytes; -4 for a payload length
// below 0 or above kQVPMaxPacketPayload.
NResult QVPParseMultichannelPacket(const uint8_t* bytes, uint64_t length, QVPMultichannelPacket& out);

// Writes a packet header into `out` (room for kQVPMaxPacketHeader bytes) and
// answers its length. The time is written for types 128 and up only.
uint64_t QVPEncodePacketHeader(uint8_t type, int64_t channel, int64_t time, uint64_t payloadLength, uint8_t* out);

// A whole control packet on channel 0: type, 0, payload length, payload.
NResult QVPWriteControlPacket(NWriteByteBuffer& out, uint8_t type, const uint8_t* payload, uint64_t length);

// The two framings of a channel-zero message. Both directions start in the
// legacy framing:
//     legacy: type (16 bits LE), body length (16 bits LE), body
//     varint: L (varint), type (varint), body; L counts type and body
enum class QVPChannelZeroFraming : uint8_t { Legacy, Varint };

// One channel-zero message found at the front of some bytes. `body` points
// into them.
struct QVPChannelZeroMessage {
    int32_t type = 0; // 0 to 65535: a varint type is cut to its low 16 bits
    const uint8_t* body = nullptr;
    uint64_t length = 0;
    uint64_t size = 0; // framing and body
};

// Takes the message at the front of `bytes`: 0; -10 while it is not
// complete; -1 for a varint that does not end within ten bytes or a type
// that does not fit in the message; -4 for a length below 0 or above
// kQVPMaxChannelZeroMessage.
NResult QVPParseChannelZeroMessage(QVPChannelZeroFraming framing, const uint8_t* bytes, uint64_t length,
    QVPChannelZeroMessage& out);

// Appends one framed message. -4 (nothing written) for a body the framing
// cannot carry: above 65535 bytes in the legacy framing (its length field
// has 16 bits), above kQVPMaxChannelZeroMessage in the varint framing.
NResult QVPFrameChannelZeroMessage(QVPChannelZeroFraming framing, int32_t type, const uint8_t* body,
    uint64_t length, NWriteByteBuffer& out);

// The string inside payloads and message bodies: a varint byte count and as
// many UTF-8 bytes; no string (or an empty one) is the count 0.
NResult writeVarintString(NWriteByteBuffer& writer, NString* string);
// Reads such a string: 0 with no string for a count of 0 or less; -10 when
// fewer bytes remain than the count; -1 for bytes that are not UTF-8. The
// position moves only on success.
NResult readVarintString(NByteReader& reader, NSmartPtr<NString>& out);
