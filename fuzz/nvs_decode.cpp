// fuzz-link: zu_media
// fuzz-options: -max_len=65536
// Feeds arbitrary frames to the screen codec's decoder: the first two bytes
// pick the frame size (1..256 x 1..256 pixels, up to 1024 tiles), then each
// frame is a 16-bit big-endian length and that many bytes. The decoder must
// refuse what it cannot follow with a code and never read or write outside
// its buffers.
//
// One decoder serves every input: init() starts it over at the input's
// size and keeps its tile cache, so an input costs what its frames cost.
// The seeds are frames of the encoder (pictures with runs, masks, DCT
// tiles, cache copies, new tables); a whole frame of many tiles needs
// inputs of kilobytes, hence the larger length limit.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/media/QVPNVSDecoder.h"
#include "ZuShared/media/QVPNVSKernels.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The decoder, its tile cache allocated by a first init.
QVPNVSDecoder* fuzzDecoder()
{
    static QVPNVSDecoder* decoder = [] {
        auto* made = new QVPNVSDecoder(QVPNVSScalarKernels());
        fuzzCheck(made->init(8, 8).ok());
        return made;
    }();
    return decoder;
}

} // namespace

// libFuzzer calls this before the first input: the cache's first
// allocation (7 MB) is not charged to an input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzQuiet();
    (void)fuzzDecoder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    fuzzQuiet();
    if (size < 2)
        return 0;
    QVPNVSDecoder* decoder = fuzzDecoder();
    fuzzCheck(decoder->init(1 + input[0], 1 + input[1]).ok());
    size_t at = 2;
    while (at + 2 <= size) {
        size_t length = size_t(input[at]) << 8 | input[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        if (decoder->decodeFrame(input + at, length).failed())
            break;
        at += length;
    }
    return 0;
}
