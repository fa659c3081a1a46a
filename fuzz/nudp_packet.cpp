// fuzz-link: zu_transport
// Reads arbitrary bytes as one reliable UDP datagram, the way the receiver
// does (payload capacity 1500), and checks that a parsed packet lays out
// again into the same bytes (connection packets up to the fields the reader
// ignores), that a payload always fits the record, that a failed read leaves
// the record alone, and that decrypting any received payload stays inside
// the record and never grows it.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZuShared/coding/NAESCryptorCBC.h"
#include "ZuShared/system/NLogger.h"
#include "transport/NUDPPacket.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

NAESCryptorCBC* fuzzCryptor()
{
    static NSmartPtr<NAESCryptorCBC> cryptor;
    if (!cryptor) {
        static const uint8_t key[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
        NResult result = NAESCryptorCBC::create(key, 128, NUDPPacket::kFixedIV, cryptor);
        check(result.ok());
    }
    return cryptor.get();
}

void checkLayout(const NUDPPacket& packet, const uint8_t* data, size_t size)
{
    uint8_t out[NUDPPacket::kWriteBufferSize];
    uint64_t length = 0;
    check(packet.write(out, &length).ok());
    check(length == size);
    switch (packet.type) {
    case NUDP_ConnectRequest:
    case NUDP_ConnectAccepted:
    case NUDP_ConnectRefused:
    case NUDP_Disconnect:
        // The writer puts the full magic, a zero reserved byte, and a counter
        // only into requests; the window of 0 and 1 comes back unchanged.
        check(std::memcmp(out + 1, "NUDP102", 8) == 0);
        check(std::memcmp(data + 1, "NUDP", 4) == 0);
        check(std::memcmp(packet.magic, data + 1, 8) == 0);
        if (packet.type == NUDP_ConnectRequest)
            check(std::memcmp(out + 9, data + 9, 2) == 0);
        if (size == 16)
            check(std::memcmp(out + 12, data + 12, 4) == 0);
        break;
    default:
        check(std::memcmp(out, data, size) == 0);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;

    static NUDPPacket packet = NUDPPacket::make(NUDP_Data);
    packet.reset(NUDP_Disconnect);
    packet.sequence = 0x5A5A;
    NResult result = packet.read(data, size, NUDPPacket::kReadCapacity);
    if (result.failed()) {
        check(result.m_code == kNResultFail || result.m_code == kNUDPResultPayloadTooLarge);
        check(packet.type == NUDP_Disconnect && packet.sequence == 0x5A5A);
        return 0;
    }
    check(packet.type <= NUDP_ShiftSeqNum);
    check(packet.payloadLength <= NUDPPacket::kReadCapacity);
    checkLayout(packet, data, size);

    uint32_t before = packet.payloadLength;
    result = packet.decryptPayload(fuzzCryptor());
    if (result.ok())
        check(packet.payloadLength <= before);
    if (result.ok() && (packet.isData() || packet.isMessage())) {
        // What decrypted encrypts again into no more blocks than it came in.
        uint8_t out[NUDPPacket::kWriteBufferSize];
        uint64_t length = 0;
        check(packet.writeEncrypted(out, &length, fuzzCryptor()).ok());
        uint64_t header = packet.isData() ? NUDPPacket::kDataHeaderLength : NUDPPacket::kMessageHeaderLength;
        uint64_t expected = packet.payloadLength || packet.isMessage()
            ? NUDPPacket::encryptedLength(packet.payloadLength)
            : 0;
        check(length == header + expected && expected <= before);
    }
    return 0;
}
