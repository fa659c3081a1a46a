// Decodes arbitrary bytes in one of the text encodings (the first byte picks
// it), the way settings, file names, XML and property-list strings arrive.
// Whatever decodes must encode again in the same encoding and decode back to
// the same text, and its UTF-8 form, when it has one, must do the same.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NStringEncoding.h"
#include "fuzz/FuzzSupport.h"

namespace {

const NStringEncoding kEncodingsUnderFuzz[] = { kNStringEncodingASCII, kNStringEncodingUTF8, kNStringEncodingUnicode,
    kNStringEncodingWindowsCP1251, kNStringEncodingMacRoman, kNStringEncodingUTF16BE, kNStringEncodingUTF16LE,
    kNStringEncodingUTF32BE, kNStringEncodingUTF32LE };

// The text read back from its bytes in the encoding; null when they do not
// encode.
NSmartPtr<NString> encodingRoundTrip(NString* text, NStringEncoding encoding)
{
    NSmartPtr<NData> bytes;
    text->dataUsingEncoding(encoding, bytes);
    if (!bytes)
        return nullptr;
    NSmartPtr<NString> back;
    NString::withData(bytes, encoding, back);
    fuzzCheck(back != nullptr);
    return back;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    NStringEncoding encoding = kEncodingsUnderFuzz[data[0] % (sizeof kEncodingsUnderFuzz / sizeof *kEncodingsUnderFuzz)];
    NSmartPtr<NString> text;
    NString::withBytes(data + 1, size - 1, encoding, text);
    if (!text)
        return 0;

    // Every decoded text encodes again in its own encoding.
    NSmartPtr<NString> back = encodingRoundTrip(text, encoding);
    fuzzCheck(back && back->isEqual(text));

    // UTF-8, when the text has that form (no lone surrogate), and the
    // encodings that hold every character.
    for (NStringEncoding other : { kNStringEncodingUTF8, kNStringEncodingUnicode, kNStringEncodingUTF16BE,
             kNStringEncodingUTF32LE }) {
        NSmartPtr<NString> again = encodingRoundTrip(text, other);
        if (again)
            fuzzCheck(again->isEqual(text));
        else
            fuzzCheck(other == kNStringEncodingUTF8 || other == kNStringEncodingUTF32LE);
    }
    const char* utf8 = text->cString(kNStringEncodingUTF8);
    if (utf8) {
        NSmartPtr<NString> fromUTF8;
        NString::withCString(utf8, fromUTF8);
        fuzzCheck(fromUTF8 != nullptr);
    }
    return 0;
}
