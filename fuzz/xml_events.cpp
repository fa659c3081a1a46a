// Parses arbitrary bytes as XML in event mode, the way a delegate reads a
// document as it comes. The events must describe a well-formed document:
// every end names the innermost open element, text comes only inside an
// element, a failure is reported once and nothing follows it, and a parse
// that succeeds has opened and closed at least one element. Event mode and
// tree mode agree on whether the document parses (tree mode alone bounds
// the depth) and on its number of elements.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/coding/MXMLParserDelegate.h"
#include "ZuShared/coding/NXMLDocument.h"
#include "ZuShared/coding/NXMLNode.h"
#include "ZuShared/coding/NXMLParser.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

namespace {

class XMLEventChecker : public NObject, public MXMLParserDelegate {
    N_CLASS(XMLEventChecker, NObject, MXMLParserDelegate)
public:
    void elementStarted(NString* name, NDictionary* attributes) override
    {
        fuzzCheck(!m_failed && name && attributes);
        m_open.push_back(name->stdString());
        ++m_elements;
        if (m_open.size() > m_deepest)
            m_deepest = m_open.size();
    }
    void elementEnded(NString* name) override
    {
        fuzzCheck(!m_failed && name && !m_open.empty() && m_open.back() == name->stdString());
        m_open.pop_back();
    }
    void charactersFound(NString* text) override { fuzzCheck(!m_failed && text && !m_open.empty()); }
    void parseFailed(NString* errorText) override
    {
        fuzzCheck(!m_failed && errorText);
        m_failed = true;
    }

    std::vector<std::string> m_open;
    uint64_t m_elements = 0;
    size_t m_deepest = 0;
    bool m_failed = false;
};

uint64_t xmlEventsCount(NXMLNode* node)
{
    NSmartPtr<NMutableArray> children;
    node->children(children);
    uint64_t count = 1;
    for (uint64_t i = 0; children && i < children->count(); ++i)
        count += xmlEventsCount(NCast<NXMLNode>(children->objectAtIndexNoRetain(i)));
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NData> input;
    NData::withBytes(data, size, input);
    NSmartPtr<XMLEventChecker> checker = NMakeObject<XMLEventChecker>();
    NSmartPtr<NXMLParser> events = NMakeObject<NXMLParser>(input.get());
    NResult result = events->parseWithDelegate(checker.get());
    if (result.ok()) {
        fuzzCheck(!checker->m_failed && checker->m_open.empty() && checker->m_elements > 0);
    } else {
        fuzzCheck(result.m_code == kNResultFail);
        fuzzCheck(checker->m_failed == (size > 0));
    }

    NSmartPtr<NXMLParser> tree = NMakeObject<NXMLParser>(input.get());
    NResult treeResult = tree->parse();
    if (result.failed()) {
        fuzzCheck(treeResult.failed());
        return 0;
    }
    if (treeResult.failed()) {
        fuzzCheck(checker->m_deepest >= size_t(kNXMLMaxDepth));
        return 0;
    }
    // The document stands for its root element.
    NSmartPtr<NXMLDocument> document;
    tree->document(document);
    fuzzCheck(document && xmlEventsCount(document) == checker->m_elements);
    return 0;
}
