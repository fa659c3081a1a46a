// Parses arbitrary bytes as XML into a document tree, the way the updater
// reads its appcast feed. A document that parses must write out as XML that
// parses again to the same tree.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/coding/NXMLDocument.h"
#include "ZuShared/coding/NXMLParser.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

namespace {

void appendUnits(std::string& text, NString* string)
{
    for (uint64_t i = 0; string && i < string->length(); ++i) {
        NChar unit = string->characterAtIndex(i);
        text += char(unit >> 8);
        text += char(unit);
    }
    text += '\0';
}

// Name, sorted attributes, text and children: attribute order follows the
// dictionary and is not part of a document's meaning.
std::string canonical(NXMLNode* node)
{
    NSmartPtr<NString> name;
    NSmartPtr<NString> text;
    NSmartPtr<NMutableDictionary> attributes;
    NSmartPtr<NMutableArray> children;
    node->name(name);
    node->text(text);
    node->attributes(attributes);
    node->children(children);
    std::vector<std::string> pairs;
    NHashTable::Walk walk = attributes->table().walk();
    while (NHashTable::Node* entry = attributes->table().nextNode(walk)) {
        std::string pair;
        appendUnits(pair, NCast<NString>(entry->key));
        appendUnits(pair, NCast<NString>(entry->value));
        pairs.push_back(pair);
    }
    std::sort(pairs.begin(), pairs.end());
    std::string result = "<";
    appendUnits(result, name);
    for (const std::string& pair : pairs)
        result += pair;
    result += ">";
    appendUnits(result, text);
    for (uint64_t i = 0; i < children->count(); ++i)
        result += canonical(NCast<NXMLNode>(children->objectAtIndexNoRetain(i)));
    return result + "/";
}

bool parseDocument(NData* data, NSmartPtr<NXMLDocument>& out)
{
    NSmartPtr<NXMLParser> parser = NMakeObject<NXMLParser>(data);
    if (parser->parse().failed())
        return false;
    parser->document(out);
    return out != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NData> input;
    NData::withBytes(data, size, input);
    NSmartPtr<NXMLDocument> first;
    if (!parseDocument(input, first))
        return 0;
    NSmartPtr<NData> written;
    first->xmlDataWithEncoding(kNStringEncodingUTF8, written);
    NSmartPtr<NXMLDocument> second;
    if (!written || !parseDocument(written, second))
        std::abort();
    if (canonical(first) != canonical(second))
        std::abort();
    return 0;
}
