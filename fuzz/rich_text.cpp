// fuzz-link: zu_platform
// Reads arbitrary bytes as an HTML and as an RTF document, the way styled
// clipboard text from a viewer is turned into plain text. Whatever comes out
// is UTF-8 text; the readers keep no recursion, so deeply nested input is
// read like any other.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"
#include "platform/text/RichText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NData> bytes;
    NData::withBytes(data, size, bytes);
    NSmartPtr<NString> html;
    vmac::RichText::plainTextFromHTML(bytes, html);
    if (html)
        fuzzCheck(html->stdString().size() <= size * 3 + 3);
    NSmartPtr<NString> rtf;
    vmac::RichText::plainTextFromRTF(bytes, rtf);
    if (rtf)
        fuzzCheck(size >= 5);
    return 0;
}
