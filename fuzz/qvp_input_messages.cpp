// fuzz-link: zu_protocol
// Decodes arbitrary bytes as every message of the input channel. A message
// that decodes must encode again, and what it encodes must decode to the
// same bytes once more; nothing may read outside the input.

#include <cstdint>
#include <functional>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPInputMessages.h"

namespace {

std::vector<uint8_t> encodeInputMessage(MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    if (buffer.encode(message).failed())
        return {};
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

template<typename Message>
void decodeAs(const std::vector<uint8_t>& bytes)
{
    NBinaryDecoder decoder;
    uint8_t type = 0;
    if (QVPChannelMessageOpen(decoder, bytes.data(), bytes.size(), type).failed())
        return;
    NSmartPtr<Message> message = NMakeObject<Message>();
    if (message->decode(&decoder).failed())
        return;
    std::vector<uint8_t> again = encodeInputMessage(message.get());
    fuzzCheck(!again.empty());
    NBinaryDecoder second;
    uint8_t secondType = 0;
    fuzzCheck(QVPChannelMessageOpen(second, again.data(), again.size(), secondType).ok());
    NSmartPtr<Message> back = NMakeObject<Message>();
    fuzzCheck(back->decode(&second).ok());
    fuzzCheck(encodeInputMessage(back.get()) == again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    // A copy of exactly the input, so that a read past its end stops.
    std::vector<uint8_t> bytes(data, data + size);
    decodeAs<QVPInputMessageClientCaps>(bytes);
    decodeAs<QVPInputMessageServerCaps>(bytes);
    decodeAs<QVPInputMessageMouse>(bytes);
    decodeAs<QVPInputMessageKeyboard>(bytes);
    decodeAs<QVPInputMessageUnicode>(bytes);
    decodeAs<QVPInputMessageWheel>(bytes);
    decodeAs<QVPInputMessageSetDisplay>(bytes);
    decodeAs<QVPInputMessageError>(bytes);
    decodeAs<QVPInputMessageShortcut>(bytes);
    decodeAs<QVPInputMessageTabletPoint>(bytes);
    decodeAs<QVPInputMessageTabletProximity>(bytes);
    return 0;
}
