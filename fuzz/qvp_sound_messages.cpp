// fuzz-link: zu_protocol
// Decodes arbitrary bytes as every message of the sound channel. A message
// that decodes must encode again, and what it encodes must decode to the
// same bytes once more (a second encoding equals the first), so that the
// host never sends what it could not read itself. Nothing may read outside
// the input.

#include <cstdint>
#include <functional>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPSoundMessages.h"

namespace {

std::vector<uint8_t> soundFuzzEncode(MDataCoding* message, bool& ok)
{
    QVPChannelMessageBuffer buffer;
    ok = buffer.encode(message).ok();
    return std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length());
}

bool soundFuzzDecode(const std::vector<uint8_t>& bytes, MDataCoding* message)
{
    NBinaryDecoder decoder;
    uint8_t type = 0;
    if (QVPChannelMessageOpen(decoder, bytes.data(), bytes.size(), type).failed())
        return false;
    return message->decode(&decoder).ok();
}

template<typename Message>
void soundFuzzOne(const std::vector<uint8_t>& input, bool stable)
{
    NSmartPtr<Message> message = NMakeObject<Message>();
    if (!soundFuzzDecode(input, message.get()))
        return;
    bool ok = false;
    std::vector<uint8_t> first = soundFuzzEncode(message.get(), ok);
    fuzzCheck(ok);
    NSmartPtr<Message> again = NMakeObject<Message>();
    fuzzCheck(soundFuzzDecode(first, again.get()));
    std::vector<uint8_t> second = soundFuzzEncode(again.get(), ok);
    fuzzCheck(ok);
    if (stable)
        fuzzCheck(first == second);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    // A copy of exactly the input, so that a read past its end stops.
    std::vector<uint8_t> input(data, data + size);
    soundFuzzOne<QVPSoundMessageClientHello>(input, true);
    soundFuzzOne<QVPSoundMessageServerFormats>(input, true);
    soundFuzzOne<QVPSoundMessageClientFormats>(input, true);
    // A sample's attachments need not come back the way they went.
    soundFuzzOne<QVPSoundMessageSample>(input, false);
    soundFuzzOne<QVPSoundMessageSampleAck>(input, true);
    soundFuzzOne<QVPSoundMessageTraining>(input, true);
    soundFuzzOne<QVPSoundMessageTrainingAck>(input, true);
    soundFuzzOne<QVPSoundMessageError>(input, true);
    soundFuzzOne<QVPSoundMessageReinit>(input, true);
    return 0;
}
