// fuzz-link: zu_media
// Reads arbitrary bytes as a replayed video stream: the record of output
// types, then sample records until the stream ends or a record fails. Every
// sample that comes out carries the first output type.

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NVideoInFromStream.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    std::vector<uint8_t> bytes(data, data + size);
    NSmartPtr<NDataInputStream> stream;
    NDataInputStream::withBytes(bytes.data(), bytes.size(), stream);
    NSmartPtr<NVideoInFromStream> source = NMakeObject<NVideoInFromStream>();
    (void)source->openStream(stream);
    NSmartPtr<NMediaType> type;
    source->copyOutputType(type);
    // Each record takes at least its 4-byte length, so the loop ends.
    for (;;) {
        NSmartPtr<NMediaSample> sample;
        NResult result = source->readSample(sample);
        fuzzCheck(result.failed() == !sample);
        if (result.failed())
            break;
        fuzzCheck(sample->typeNoRetain() == type.get());
        fuzzCheck(sample->length() <= size);
    }
    return 0;
}
