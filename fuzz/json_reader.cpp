// Reads arbitrary UTF-8 text as JSON, the way gateway answers and the
// management policy are read. Whatever parses must write; what is written
// must parse again into the same tree (numbers beyond a double's range,
// which JSON writes as null, aside), and from then on writing and parsing
// change nothing.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/text/NMutableString.h"
#include "fuzz/FuzzSupport.h"
#include "tests/ZuShared/coding/CodingTestSupport.h"

namespace {

// The tree's text with infinite numbers read as null, as JSON writes them.
// Strings that happen to hold the same letters change alike on both sides.
std::string jsonCanonicalText(NObject* tree)
{
    std::string text = CodingTest::treeText(tree);
    for (const char* infinite : { "r-inf", "rinf" }) {
        for (size_t at = text.find(infinite); at != std::string::npos; at = text.find(infinite, at))
            text.replace(at, std::strlen(infinite), "n");
    }
    return text;
}

// Whether an infinite number stands as a dictionary key anywhere: written
// as null, it sorts elsewhere among its dictionary's keys, and the two
// trees' texts cannot be set side by side.
bool jsonHasInfiniteKey(NObject* object)
{
    if (NDictionary* dictionary = NCast<NDictionary>(object)) {
        const NHashTable& table = dictionary->table();
        NHashTable::Walk walk = table.walk();
        while (NHashTable::Node* node = table.nextNode(walk)) {
            NNumber* number = NCast<NNumber>(node->key);
            if ((number && !std::isfinite(number->doubleValue())) || jsonHasInfiniteKey(node->key)
                || jsonHasInfiniteKey(node->value))
                return true;
        }
        return false;
    }
    if (NArray* array = NCast<NArray>(object)) {
        for (uint64_t i = 0; i < array->count(); ++i) {
            if (jsonHasInfiniteKey(array->objectAtIndexNoRetain(i)))
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NString> text = fuzzUTF8Text(data, size);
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
    if (!jsonHasInfiniteKey(first) && jsonCanonicalText(first) != jsonCanonicalText(second))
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
