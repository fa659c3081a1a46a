// fuzz-link: zu_protocol
// Reads arbitrary bytes as a video channel message the way the video module
// reads a viewer's message (type code, then the class's decode), and then as
// every video message class in turn. A message that decodes must encode
// again, and its encoding must decode as the same class.

#include <cstdint>
#include <functional>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPVideoFrameMessages.h"
#include "protocol/QVPVideoMessageDisplayInfo.h"
#include "protocol/QVPVideoMessages.h"

namespace {

NSmartPtr<NObject> newVideoMessage(uint8_t type)
{
    switch (type) {
    case kQVPVideoClientHello: return NMakeObject<QVPVideoMessageClientHello>();
    case kQVPVideoServerInfo: return NMakeObject<QVPVideoMessageServerInfo>();
    case kQVPVideoClientInfo: return NMakeObject<QVPVideoMessageClientInfo>();
    case kQVPVideoDisplayInfo: return NMakeObject<QVPVideoMessageDisplayInfo>();
    case kQVPVideoStartVideo: return NMakeObject<QVPVideoMessageStartVideo>();
    case kQVPVideoMediaType: return NMakeObject<QVPVideoMessageMediaType>();
    case kQVPVideoFrameData: return NMakeObject<QVPVideoMessageFrameData>();
    case kQVPVideoFrameAck: return NMakeObject<QVPVideoMessageFrameAck>();
    case kQVPVideoError: return NMakeObject<QVPVideoMessageError>();
    case kQVPVideoWindowList: return NMakeObject<QVPVideoMessageWindowList>();
    case kQVPVideoLockScreen: return NMakeObject<QVPVideoLockScreen>();
    case kQVPVideoLockScreenStatus: return NMakeObject<QVPVideoLockScreenStatus>();
    case kQVPVideoFrameMarker: return NMakeObject<QVPVideoMessageFrameMarker>();
    case kQVPVideoCursorLocation: return NMakeObject<QVPVideoMessageCursorLocation>();
    case kQVPVideoNewCursorImage: return NMakeObject<QVPVideoMessageNewCursorImage>();
    case kQVPVideoUseCachedCursor: return NMakeObject<QVPVideoMessageUseCachedCursor>();
    case kQVPVideoCursorVisibility: return NMakeObject<QVPVideoMessageCursorVisibility>();
    case kQVPVideoStateChange: return NMakeObject<QVPVideoStateChange>();
    case kQVPVideoSetScreenSize: return NMakeObject<QVPVideoSetScreenSize>();
    case kQVPVideoRDPReconnectToken: return NMakeObject<QVPVideoRDPReconnectToken>();
    case kQVPVideoRDPLogonError: return NMakeObject<QVPVideoRDPLogonError>();
    case kQVPVideoSetDisplayMode: return NMakeObject<QVPVideoMessageSetDisplayMode>();
    default: return nullptr;
    }
}

constexpr uint8_t kEveryVideoType[] = { 0, 1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22, 23, 30 };

void decodeAsVideoMessage(NBinaryDecoder& decoder, uint8_t type)
{
    NSmartPtr<NObject> object = newVideoMessage(type);
    auto* message = NCast<MDataCoding>(object.get());
    fuzzCheck(message != nullptr);
    if (message->decode(&decoder).failed())
        return;
    QVPChannelMessageBuffer buffer;
    fuzzCheck(buffer.encode(message).ok());
    NBinaryDecoder again;
    uint8_t coded = 0xff;
    fuzzCheck(QVPChannelMessageOpen(again, buffer.bytes(), buffer.length(), coded).ok());
    fuzzCheck(coded == type);
    NSmartPtr<NObject> second = newVideoMessage(type);
    fuzzCheck(NCast<MDataCoding>(second.get())->decode(&again).ok());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    std::vector<uint8_t> bytes(data, data + size);
    NBinaryDecoder decoder;
    uint8_t type = 0;
    NResult opened = QVPChannelMessageOpen(decoder, bytes.data(), bytes.size(), type);
    if (decoder.parse(bytes.data(), bytes.size()).failed())
        return 0;
    if (opened.ok() && newVideoMessage(type))
        decodeAsVideoMessage(decoder, type);
    for (uint8_t every : kEveryVideoType)
        decodeAsVideoMessage(decoder, every);
    return 0;
}
