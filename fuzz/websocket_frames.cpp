// Reads arbitrary bytes as websocket frames from a peer, in pieces whose size
// the first byte picks, and checks that every read answers one of the input
// stream's codes, hands out no more than asked, and that the payload of
// binary and text frames never outgrows the input; then writes the payload
// through a client stream and reads it back unchanged.

#include <cstdint>
#include <string>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NWebSocketInputStream.h"
#include "ZuShared/net/NWebSocketOutputStream.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string fuzzDrain(NInputStream* stream, uint64_t piece, uint64_t limit, bool* failed)
{
    std::string payload;
    uint8_t buffer[4096];
    for (int rounds = 0; rounds < 100000; ++rounds) {
        uint64_t got = 0;
        NResult read = stream->read(buffer, piece, &got);
        fuzzCheck(got <= piece);
        int32_t code = read.m_code;
        if (code == kNResultOK || code == kNResultWebSocketTextFrame || code == kNResultWebSocketControlFrame) {
            payload.append(reinterpret_cast<const char*>(buffer), size_t(got));
            fuzzCheck(payload.size() <= limit);
            continue;
        }
        if (code == kNResultSocketEmpty && got == 0)
            continue; // an empty binary frame
        fuzzCheck(code == kNResultEOF || code == kNResultFail);
        *failed = code == kNResultFail;
        break;
    }
    return payload;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    uint64_t piece = 1 + data[0] % 64;
    NSmartPtr<NDataInputStream> inner;
    NDataInputStream::withBytes(data + 1, size - 1, inner);
    NSmartPtr<NWebSocketInputStream> stream;
    NWebSocketInputStream::create(inner, stream);
    bool failed = false;
    std::string payload = fuzzDrain(stream, piece, size, &failed);

    // What came out goes back through a client stream as one frame.
    NSmartPtr<NMutableData> frames;
    NMutableData::create(frames);
    NSmartPtr<NDataOutputStream> sink;
    NDataOutputStream::withData(frames, sink);
    NSmartPtr<NWebSocketOutputStream> output;
    NWebSocketOutputStream::create(sink, NWebSocketRole::Client, output);
    fuzzCheck(output->write(payload.data(), payload.size()).ok());
    NSmartPtr<NDataInputStream> again;
    NDataInputStream::withBytes(frames->bytes(), frames->length(), again);
    NWebSocketInputStream::create(again, stream);
    bool failedAgain = false;
    fuzzCheck(fuzzDrain(stream, 4096, payload.size(), &failedAgain) == payload);
    fuzzCheck(!failedAgain);
    return 0;
}
