// fuzz-link: zu_protocol
// Feeds arbitrary bytes to the readers of the channel-zero command bodies.
// The first byte is the command code; the rest is the body, copied into a
// buffer of exactly its size, so that AddressSanitizer stops any read past
// the body's end.
//
// A reader must stay inside the body and leave its cursor at most at the
// end. A body it accepts must encode (unless the values cannot be sent,
// which the encoder reports), and that encoding must read back and encode
// to the same bytes again.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPAuthRecords.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPControlRecords.h"

namespace {

// A new, empty record for the body of `code`; null for the commands
// without a body and for codes that are not assigned.
std::unique_ptr<QVPControlRecord> recordForCode(int32_t code)
{
    switch (code) {
    case QVPCmd_ClientHello:
    case QVPCmd_ServerHello:
        return std::make_unique<QVPRecordingHeader>();
    case QVPCmd_StartRelay:
        return std::make_unique<QVPCmdStartRelay>();
    case QVPCmd_RelayStarted:
        return std::make_unique<QVPCmdRelayStarted>();
    case QVPCmd_StartEncryption:
    case QVPCmd_StartEncryptionInPlace:
        return std::make_unique<QVPCmdStartEncryption>();
    case QVPCmd_EncryptionStarted:
    case QVPCmd_EncryptionStartedInPlace:
        return std::make_unique<QVPCmdEncryptionStarted>();
    case QVPCmd_VirtualDispatcherStarted:
        return std::make_unique<QVPCmdVirtualDispatcherStarted>();
    case QVPCmd_Intents:
        return std::make_unique<QVPCmdIntents>();
    case QVPCmd_AuthMethods:
        return std::make_unique<QVPCmdAuthMethods>();
    case QVPCmd_AuthMethodRequest:
        return std::make_unique<QVPCmdAuthMethodRequest>();
    case QVPCmd_DHParameters:
        return std::make_unique<QVPCmdDHParameters>();
    case QVPCmd_DHResponse:
        return std::make_unique<QVPCmdDHResponse>();
    case QVPCmd_AuthResult:
        return std::make_unique<QVPCmdAuthResult>();
    case QVPCmd_DHResponse2:
        return std::make_unique<QVPCmdDHResponse2>();
    case QVPCmd_ClientInfo:
        return std::make_unique<QVPCmdClientInfo>();
    case QVPCmd_ServerInfo:
        return std::make_unique<QVPCmdServerInfo>();
    case QVPCmd_SessionList:
        return std::make_unique<QVPCmdSessionList>();
    case QVPCmd_SelectSession:
        return std::make_unique<QVPCmdSelectSession>();
    case QVPCmd_SelectSessionResult:
    case QVPCmd_CloseChannel:
    case QVPCmd_Disconnect:
    case QVPCmd_NotifyRecording:
    case QVPCmd_NotifyObserveMode:
        return std::make_unique<QVPCmdVarint>();
    case QVPCmd_OpenChannel:
        return std::make_unique<QVPCmdOpenChannel>();
    case QVPCmd_OpenChannelResult:
        return std::make_unique<QVPCmdOpenChannelResult>();
    case QVPCmd_NetworkInfo:
        return std::make_unique<QVPCmdNetworkInfo>();
    case QVPCmd_Error:
        return std::make_unique<QVPCmdError>();
    default:
        return nullptr;
    }
}

// Decodes `length` bytes held in a buffer of exactly that size: the result,
// and the encoding of what was read when it was accepted.
struct FuzzDecoded {
    NResult result;
    bool encoded = false;
    std::vector<uint8_t> encoding;
};

FuzzDecoded decodeExactly(int32_t code, const uint8_t* bytes, size_t length)
{
    std::unique_ptr<uint8_t[]> body(new uint8_t[length]);
    if (length)
        std::memcpy(body.get(), bytes, length);
    std::unique_ptr<QVPControlRecord> record = recordForCode(code);
    NByteReader reader { body.get(), length, 0 };
    FuzzDecoded decoded;
    decoded.result = record->decode(reader);
    fuzzCheck(reader.m_position <= length);
    if (decoded.result.failed())
        return decoded;
    NWriteByteBuffer writer;
    if (record->encode(writer).failed())
        return decoded;
    decoded.encoded = true;
    decoded.encoding.assign(writer.bytes(), writer.bytes() + writer.length());
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1 || !recordForCode(data[0]))
        return 0;
    int32_t code = data[0];
    FuzzDecoded first = decodeExactly(code, data + 1, size - 1);
    if (!first.encoded)
        return 0;
    FuzzDecoded second = decodeExactly(code, first.encoding.data(), first.encoding.size());
    fuzzCheck(second.result.ok() && second.encoded);
    // A property list's dictionaries may list their keys in another order
    // once read back; every other body encodes to the same bytes.
    if (code != QVPCmd_SessionList)
        fuzzCheck(second.encoding == first.encoding);
    return 0;
}
