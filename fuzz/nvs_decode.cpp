// fuzz-link: zu_media
// Feeds arbitrary frames to the screen codec's decoder: the first two bytes
// pick the frame size (1..64 x 1..64 pixels), then each frame is a 16-bit
// big-endian length and that many bytes. The decoder must refuse what it
// cannot follow with a code and never read or write outside its buffers.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/media/QVPNVSDecoder.h"
#include "ZuShared/media/QVPNVSKernels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 2)
        return 0;
    static QVPNVSDecoder* decoder = new QVPNVSDecoder(QVPNVSScalarKernels());
    if (decoder->init(1 + input[0] % 64, 1 + input[1] % 64).failed())
        std::abort();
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
