// fuzz-link: zu_filetransfer
// Decodes arbitrary bytes as every message of the clipboard channel (the
// type code in field 0 aside, which the channel module reads first). A
// message that decodes must encode again, and what it encodes must decode.

#include <cstdint>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "filetransfer/QVPClipboardMessages.h"
#include "fuzz/FuzzSupport.h"
#include "protocol/QVPChannelMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    // A copy of exactly the input, so that a read past its end stops.
    std::vector<uint8_t> bytes(data, data + size);
    for (uint8_t type = 0; type <= kQVPClipboardMessageFileContractProposalCancel; ++type) {
        NBinaryDecoder decoder;
        if (decoder.parse(bytes.data(), bytes.size()).failed())
            return 0;
        NSmartPtr<QVPClipboardMessage> message;
        QVPClipboardMessageCreate(type, message);
        fuzzCheck(message);
        if (message->decode(&decoder).failed())
            continue;
        QVPChannelMessageBuffer buffer;
        fuzzCheck(buffer.encode(message).ok());
        std::vector<uint8_t> encoded(buffer.bytes(), buffer.bytes() + buffer.length());
        NBinaryDecoder again;
        uint8_t readType = 0;
        fuzzCheck(QVPChannelMessageOpen(again, encoded.data(), encoded.size(), readType).ok());
        fuzzCheck(readType == type);
        NSmartPtr<QVPClipboardMessage> copy;
        QVPClipboardMessageCreate(type, copy);
        fuzzCheck(copy->decode(&again).ok());
    }
    return 0;
}
