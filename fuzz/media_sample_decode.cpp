// fuzz-link: zu_media
// Reads arbitrary bytes as a media sample and as its two coded attachments
// (changed rectangles, window list), the way a viewer's frames and the
// channel messages are read. Whatever decodes must code again and decode to
// the same flags, bytes and counts.

#include <cstdint>
#include <cstring>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/NSampleWindowList.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

namespace {

NSmartPtr<NBinaryDecoder> reparse(MDataCoding* object, NSmartPtr<NBinaryEncoder>& encoder)
{
    encoder = NMakeObject<NBinaryEncoder>();
    fuzzCheck(object->encode(encoder).ok());
    NSmartPtr<NBinaryDecoder> decoder;
    NBinaryDecoder::create(decoder);
    fuzzCheck(decoder->parse(encoder->data()->bytes(), encoder->data()->length()).ok());
    return decoder;
}

void checkSample(NBinaryDecoder* decoder)
{
    NSmartPtr<NMutableMediaSample> sample = NMakeObject<NMutableMediaSample>();
    if (sample->decode(decoder).failed())
        return;
    NSmartPtr<NString> text;
    sample->description(text);
    NSmartPtr<NBinaryEncoder> encoder;
    NSmartPtr<NBinaryDecoder> again = reparse(sample, encoder);
    NSmartPtr<NMutableMediaSample> back = NMakeObject<NMutableMediaSample>();
    fuzzCheck(back->decode(again).ok());
    fuzzCheck(back->flags() == sample->flags());
    fuzzCheck(back->length() == sample->length());
    fuzzCheck(!back->length()
        || std::memcmp(back->bufferNoRetain()->bytes(), sample->bufferNoRetain()->bytes(), back->length()) == 0);
    NSmartPtr<NDictionary> a;
    NSmartPtr<NDictionary> b;
    sample->copyAttachments(a);
    back->copyAttachments(b);
    fuzzCheck(bool(a) == bool(b));
    // Keys that differ only after a U+0000 become one: the writer cuts text
    // there.
    fuzzCheck(!a || b->count() <= a->count());
}

void checkRects(NBinaryDecoder* decoder)
{
    NSmartPtr<NSampleInfoRects> rects = NMakeObject<NSampleInfoRects>();
    if (rects->decode(decoder).failed())
        return;
    NSmartPtr<NString> text;
    rects->description(text);
    NSmartPtr<NBinaryEncoder> encoder;
    NSmartPtr<NBinaryDecoder> again = reparse(rects, encoder);
    NSmartPtr<NSampleInfoRects> back = NMakeObject<NSampleInfoRects>();
    fuzzCheck(back->decode(again).ok());
    fuzzCheck(back->rects().count == rects->rects().count);
    fuzzCheck(!back->rects().count
        || std::memcmp(back->rects().items, rects->rects().items, back->rects().count * sizeof(NIntRect)) == 0);
}

void checkWindows(NBinaryDecoder* decoder)
{
    NSmartPtr<NSampleWindowList> list = NMakeObject<NSampleWindowList>();
    if (list->decode(decoder).failed())
        return;
    NSmartPtr<NBinaryEncoder> encoder;
    NSmartPtr<NBinaryDecoder> again = reparse(list, encoder);
    NSmartPtr<NSampleWindowList> back = NMakeObject<NSampleWindowList>();
    fuzzCheck(back->decode(again).ok());
    fuzzCheck(back->windows()->count() == list->windows()->count());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    std::vector<uint8_t> bytes(data, data + size);
    NSmartPtr<NBinaryDecoder> decoder;
    NBinaryDecoder::create(decoder);
    if (decoder->parse(bytes.data(), bytes.size()).failed())
        return 0;
    checkSample(decoder);
    checkRects(decoder);
    checkWindows(decoder);
    return 0;
}
