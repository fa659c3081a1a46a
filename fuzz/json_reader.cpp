// Reads arbitrary UTF-8 text as JSON, the way gateway answers and the
// management policy are read. Whatever parses must write; what is written
// must parse again, and from then on writing and parsing change nothing.

#include <cstdint>
#include <cstdlib>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/text/NMutableString.h"
#include "tests/ZuShared/coding/CodingTestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NSmartPtr<NString> text;
    NString::withBytes(data, size, kNStringEncodingUTF8, text);
    if (!text)
        return 0;
    NSmartPtr<NObject> first;
    if (NJSON::parse(text, first).failed())
        return 0;
    NSmartPtr<NString> written;
    NJSON::stringWithObject(first, written);
    if (!written)
        std::abort();
    NSmartPtr<NObject> second;
    if (NJSON::parse(written, second).failed())
        std::abort();
    NSmartPtr<NString> rewritten;
    NJSON::stringWithObject(second, rewritten);
    NSmartPtr<NObject> third;
    if (!rewritten || NJSON::parse(rewritten, third).failed())
        std::abort();
    NSmartPtr<NString> last;
    NJSON::stringWithObject(third, last);
    // Dictionaries rebuilt from text may walk their keys in another order, so
    // the texts are compared by length, and the trees by their sorted text.
    if (!last || last->length() != rewritten->length()
        || CodingTest::treeText(second) != CodingTest::treeText(third))
        std::abort();
    return 0;
}
