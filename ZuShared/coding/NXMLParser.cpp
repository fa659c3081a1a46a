#include "ZuShared/coding/NXMLParser.h"

#include <expat.h>

#include <climits>
#include <cstring>

#include "ZuShared/coding/MXMLParserDelegate.h"
#include "ZuShared/coding/NXMLDocument.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NXMLParser"

namespace {

void XMLCALL xmlParserStart(void* user, const XML_Char* name, const XML_Char** attributes)
{
    static_cast<NXMLParser*>(user)->startElement(name, attributes);
}

void XMLCALL xmlParserEnd(void* user, const XML_Char* name)
{
    static_cast<NXMLParser*>(user)->endElement(name);
}

void XMLCALL xmlParserCharacters(void* user, const XML_Char* text, int length)
{
    static_cast<NXMLParser*>(user)->characterData(text, length);
}

void xmlParserString(const char* utf8, size_t length, NSmartPtr<NString>& out)
{
    NString::withBytes(utf8, length, kNStringEncodingUTF8, out);
    if (!out)
        NString::emptyString(out);
}

// Whether a name handed over by expat is one: expat's Latin-1 table lets
// U+00AA, U+00B5 and U+00BA start or continue a name, which XML and expat's
// own UTF-8 table refuse, so such a document could not be read back once
// written out.
bool xmlParserNameIsSound(const char* utf8)
{
    for (const char* p = utf8; p[0]; ++p) {
        if (uint8_t(p[0]) == 0xC2 && (uint8_t(p[1]) == 0xAA || uint8_t(p[1]) == 0xB5 || uint8_t(p[1]) == 0xBA))
            return false;
    }
    return true;
}

} // namespace

NXMLParser::NXMLParser(NData* data)
    : m_data(data)
{
}

NXMLParser::NXMLParser(NString* path)
{
    NSmartPtr<NMutableData> data;
    NData::withContentsOfFile(path, data);
    m_data = data.get();
}

NXMLParser::~NXMLParser() = default;

NResult NXMLParser::parse()
{
    return parseWithDelegate(nullptr);
}

NResult NXMLParser::parseWithDelegate(MXMLParserDelegate* delegate)
{
    NMutexLocker lock(m_mutex);
    m_delegateMode = delegate != nullptr;
    m_delegate = delegate;
    m_document = nullptr;
    m_stack.clear();
    m_current = nullptr;
    m_stopped = false;
    m_tooDeep = false;
    m_badName = false;
    m_result = NResult { kNResultOK };
    if (!m_data || m_data->length() == 0) {
        m_result = NResult { kNResultFail };
        return m_result;
    }
    XML_Parser expat = XML_ParserCreate(nullptr);
    if (!expat) {
        NLog(kModule, this, 1, "no memory for a parser");
        m_result = NResult { kNResultFail };
        return m_result;
    }
    XML_SetUserData(expat, this);
    XML_SetElementHandler(expat, xmlParserStart, xmlParserEnd);
    XML_SetCharacterDataHandler(expat, xmlParserCharacters);
    m_expat = expat;
    NSmartPtr<NData> data = m_data;

    // expat takes at most INT_MAX bytes per call.
    lock.unlock();
    const char* bytes = reinterpret_cast<const char*>(data->bytes());
    uint64_t remaining = data->length();
    enum XML_Status status = XML_STATUS_OK;
    do {
        int piece = remaining > uint64_t(INT_MAX / 2) ? INT_MAX / 2 : int(remaining);
        remaining -= uint64_t(piece);
        status = XML_Parse(expat, bytes, piece, remaining == 0);
        bytes += piece;
    } while (status == XML_STATUS_OK && remaining > 0);
    lock.relock();

    if (m_aborted) {
        m_result = NResult { kNResultCancelled };
    } else if (status != XML_STATUS_OK) {
        const char* reason = m_tooDeep ? "elements nested too deep"
            : m_badName                ? XML_ErrorString(XML_ERROR_INVALID_TOKEN)
                                       : XML_ErrorString(XML_GetErrorCode(expat));
        if (m_delegateMode) {
            NSmartPtr<NString> text;
            xmlParserString(reason, std::strlen(reason), text);
            m_delegate->parseFailed(text);
        } else {
            NLog(kModule, this, 3, "Parse error %s at %d", reason, int(XML_GetCurrentLineNumber(expat)));
        }
        m_result = NResult { kNResultFail };
    }
    XML_ParserFree(expat);
    m_expat = nullptr;
    m_stack.clear();
    m_current = nullptr;
    return m_result;
}

void NXMLParser::document(NSmartPtr<NXMLDocument>& out)
{
    NMutexLocker lock(m_mutex);
    out = m_document;
}

void NXMLParser::abort()
{
    NMutexLocker lock(m_mutex);
    m_aborted = true;
}

NResult NXMLParser::lastResult()
{
    NMutexLocker lock(m_mutex);
    return m_result;
}

// Once told to stop, expat may still deliver what it has in hand; those
// callbacks are ignored.
bool NXMLParser::stopIfAborted()
{
    if (m_stopped)
        return true;
    if (!m_aborted)
        return false;
    XML_StopParser(static_cast<XML_Parser>(m_expat), XML_FALSE);
    m_stopped = true;
    return true;
}

void NXMLParser::startElement(const char* name, const char** attributes)
{
    NMutexLocker lock(m_mutex);
    if (stopIfAborted())
        return;
    bool sound = xmlParserNameIsSound(name);
    for (const char** pair = attributes; sound && pair[0] && pair[1]; pair += 2)
        sound = xmlParserNameIsSound(pair[0]);
    if (!sound) {
        m_badName = true;
        XML_StopParser(static_cast<XML_Parser>(m_expat), XML_FALSE);
        m_stopped = true;
        return;
    }
    NSmartPtr<NString> elementName;
    xmlParserString(name, std::strlen(name), elementName);
    NSmartPtr<NMutableDictionary> attributeMap;
    NMutableDictionary::create(attributeMap);
    for (const char** pair = attributes; pair[0] && pair[1]; pair += 2) {
        NSmartPtr<NString> key;
        NSmartPtr<NString> value;
        xmlParserString(pair[0], std::strlen(pair[0]), key);
        xmlParserString(pair[1], std::strlen(pair[1]), value);
        attributeMap->setObjectForKey(value, key);
    }
    if (m_delegateMode) {
        m_delegate->elementStarted(elementName, attributeMap);
        return;
    }
    // A tree nested without bound would also be torn down and written out
    // recursively: refuse it here.
    if (m_stack.size() >= size_t(kNXMLMaxDepth)) {
        m_tooDeep = true;
        XML_StopParser(static_cast<XML_Parser>(m_expat), XML_FALSE);
        m_stopped = true;
        return;
    }
    NSmartPtr<NXMLElement> element = NMakeObject<NXMLElement>();
    element->setName(elementName);
    element->setAttributes(attributeMap);
    NXMLNode* node = element.get();
    if (m_stack.empty()) {
        // The document stands for the root element from here on, so the
        // root's own character data reaches the document's text too.
        NXMLDocument::withRootElement(element, m_document);
        node = m_document.get();
    } else {
        NSmartPtr<NMutableArray> children;
        m_stack.back()->children(children);
        children->addObject(element);
    }
    m_stack.push_back(node);
    m_current = node;
}

void NXMLParser::endElement(const char* name)
{
    NMutexLocker lock(m_mutex);
    if (stopIfAborted())
        return;
    if (m_delegateMode) {
        NSmartPtr<NString> elementName;
        xmlParserString(name, std::strlen(name), elementName);
        m_delegate->elementEnded(elementName);
        return;
    }
    if (!m_stack.empty())
        m_stack.pop_back();
    if (!m_stack.empty())
        m_current = m_stack.back();
}

void NXMLParser::characterData(const char* text, int length)
{
    NMutexLocker lock(m_mutex);
    if (stopIfAborted() || length <= 0)
        return;
    if (m_delegateMode) {
        NSmartPtr<NString> piece;
        xmlParserString(text, size_t(length), piece);
        m_delegate->charactersFound(piece);
        return;
    }
    if (m_current)
        m_current->appendText(reinterpret_cast<const uint8_t*>(text), uint64_t(length));
}
