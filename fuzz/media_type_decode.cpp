// fuzz-link: zu_media
// Reads arbitrary bytes as a media type the way the channel servers read one
// from a viewer's message: parse, decode, describe, size. A type that
// decodes must code again and decode to an equal type.

#include <cstdint>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    std::vector<uint8_t> bytes(data, data + size);
    NSmartPtr<NBinaryDecoder> decoder;
    NBinaryDecoder::create(decoder);
    if (decoder->parse(bytes.data(), bytes.size()).failed())
        return 0;
    NSmartPtr<NMutableMediaType> type = NMakeObject<NMutableMediaType>();
    if (type->decode(decoder).failed())
        return 0;
    NSmartPtr<NString> text;
    type->description(text);
    (void)type->dataSize();
    (void)type->codeForSubType();

    NSmartPtr<NBinaryEncoder> encoder = NMakeObject<NBinaryEncoder>();
    fuzzCheck(type->encode(encoder).ok());
    NData* coded = encoder->data();
    NSmartPtr<NBinaryDecoder> again;
    NBinaryDecoder::create(again);
    fuzzCheck(again->parse(coded->bytes(), coded->length()).ok());
    NSmartPtr<NMediaType> back = NMakeObject<NMediaType>();
    fuzzCheck(back->decode(again).ok());
    fuzzCheck(back->majorType() == type->majorType() && back->subType() == type->subType());
    fuzzCheck(back->attributes()->count() == type->attributes()->count());
    return 0;
}
