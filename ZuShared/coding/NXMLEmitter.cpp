#include "ZuShared/coding/NXMLEmitter.h"

#include <cstring>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/text/NMutableString.h"

NXMLEmitter::NXMLEmitter(NStringEncoding encoding)
    : m_encoding(encoding)
{
    NMutableString::create(m_text);
}

NXMLEmitter::~NXMLEmitter() = default;

const char* NXMLEmitter::encodingName(NStringEncoding encoding)
{
    switch (encoding) {
    case kNStringEncodingUnicode:
    case kNStringEncodingUTF16BE:
    case kNStringEncodingUTF16LE:
        return "utf-16";
    case kNStringEncodingUTF32BE:
    case kNStringEncodingUTF32LE:
        return "utf-32";
    case kNStringEncodingASCII:
        return "iso-8859-1";
    default:
        return "utf-8";
    }
}

void NXMLEmitter::writeDeclaration()
{
    appendASCII("<?xml version=\"1.0\" encoding=\"");
    appendASCII(encodingName(m_encoding));
    appendASCII("\"?>\n");
}

void NXMLEmitter::openTag(NString* name, NDictionary* attributes, bool selfClosing)
{
    m_text->appendCharacter('<');
    m_text->appendString(name);
    if (attributes) {
        const NHashTable& table = attributes->table();
        NHashTable::Walk walk = table.walk();
        while (NHashTable::Node* node = table.nextNode(walk)) {
            NSmartPtr<NString> key;
            NSmartPtr<NString> value;
            node->key->description(key);
            if (node->value)
                node->value->description(value);
            m_text->appendCharacter(' ');
            m_text->appendString(key);
            appendASCII("='");
            if (value)
                appendEscaped(value, true);
            m_text->appendCharacter('\'');
        }
    }
    appendASCII(selfClosing ? "/>" : ">");
}

void NXMLEmitter::closeTag(NString* name)
{
    appendASCII("</");
    m_text->appendString(name);
    m_text->appendCharacter('>');
}

void NXMLEmitter::writeText(NString* text)
{
    if (text)
        appendEscaped(text, false);
}

void NXMLEmitter::writeString(NString* text)
{
    m_text->appendString(text);
}

void NXMLEmitter::data(NSmartPtr<NData>& out)
{
    int64_t count = int64_t(m_text->length());
    std::vector<uint8_t> bytes(size_t(NStringEncodedCapacity(count, m_encoding)) + 1);
    int64_t length = NStringEncodeUnits(m_text->characters(), count, m_encoding, true, bytes.data());
    if (length < 0) {
        out = nullptr;
        return;
    }
    NData::withBytes(bytes.data(), uint64_t(length), out);
}

void NXMLEmitter::appendASCII(const char* text)
{
    size_t length = std::strlen(text);
    NChar* units = m_text->reserveAppend(length);
    for (size_t i = 0; i < length; ++i)
        units[i] = NChar(uint8_t(text[i]));
    m_text->commitAppend(length);
}

// Text escapes the characters that would start markup, and carriage returns,
// which a reader turns into line feeds; attribute values, written between
// apostrophes, also the apostrophe and the tab and line feed that a reader
// would turn into spaces.
void NXMLEmitter::appendEscaped(NString* text, bool attribute)
{
    const NChar* units = text->characters();
    uint64_t length = text->length();
    uint64_t start = 0;
    for (uint64_t i = 0; i < length; ++i) {
        const char* replacement = nullptr;
        switch (units[i]) {
        case '&': replacement = "&amp;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        case '\'': replacement = attribute ? "&apos;" : nullptr; break;
        case '\t': replacement = attribute ? "&#9;" : nullptr; break;
        case '\n': replacement = attribute ? "&#10;" : nullptr; break;
        case '\r': replacement = "&#13;"; break;
        default: break;
        }
        if (!replacement)
            continue;
        m_text->appendCharacters(units + start, i - start);
        appendASCII(replacement);
        start = i + 1;
    }
    m_text->appendCharacters(units + start, length - start);
}
