#include "ZuShared/http/NMIMENode.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/object/NChar.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8.h"

#define kModule "NMIMENode"

namespace {

constexpr size_t kMIMEBoundaryLength = 8;
constexpr uint64_t kMIMENotFound = UINT64_MAX;

// The first occurrence of the needle in bytes [from, length); memmem keeps
// this linear whatever the boundary's length.
uint64_t mimeFind(const uint8_t* bytes, uint64_t length, uint64_t from, const std::string& needle)
{
    if (from > length)
        return kMIMENotFound;
    const void* found = memmem(bytes + from, length - from, needle.data(), needle.size());
    return found ? uint64_t(static_cast<const uint8_t*>(found) - bytes) : kMIMENotFound;
}

bool mimeContains(NData* data, const char* needle, size_t length)
{
    return data && data->length() && memmem(data->bytes(), data->length(), needle, length);
}

NSmartPtr<NString> mimeTrimmed(const NChar* units, uint64_t start, uint64_t end)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendCharacters(units + start, end - start);
    text->trimWhitespace();
    NSmartPtr<NString> result;
    text->moveToImmutable(result);
    return result;
}

// Reads "Name: value" lines up to the first empty line or the first line
// without ":"; names in ASCII lower case, values trimmed; a later line of a
// name replaces an earlier one.
void mimeReadHeaderLines(NString* text, NMutableDictionary* headers)
{
    const NChar* units = text->characters();
    uint64_t count = text->length();
    uint64_t start = 0;
    while (start < count) {
        uint64_t end = start;
        while (end < count && !(units[end] == '\r' && end + 1 < count && units[end + 1] == '\n'))
            ++end;
        if (end == start)
            return;
        uint64_t colon = start;
        while (colon < end && units[colon] != ':')
            ++colon;
        if (colon == end)
            return;
        NSmartPtr<NMutableString> name;
        NMutableString::create(name);
        for (uint64_t i = start; i < colon; ++i)
            name->appendCharacter(NCharToLower(units[i]));
        NSmartPtr<NString> key;
        name->moveToImmutable(key);
        headers->setObjectForKey(mimeTrimmed(units, colon + 1, end), key);
        start = end + 2;
    }
}

// Splits at ";" outside double quotes; a backslash inside quotes keeps the
// next character from ending the quoted string.
template<typename Visit>
void mimeSplitParameters(const NChar* units, uint64_t count, Visit visit)
{
    uint64_t start = 0;
    bool quoted = false;
    for (uint64_t i = 0; i <= count; ++i) {
        if (i == count || (units[i] == ';' && !quoted)) {
            if (visit(start, i))
                return;
            start = i + 1;
            continue;
        }
        if (units[i] == '"')
            quoted = !quoted;
        else if (units[i] == '\\' && quoted && i + 1 < count)
            ++i;
    }
}

// A quoted value without its quotes and escapes; an unquoted one as it is.
NSmartPtr<NString> mimeUnquote(const NChar* units, uint64_t start, uint64_t end)
{
    if (start == end || units[start] != '"') {
        NSmartPtr<NString> plain;
        NString::withCharacters(units + start, end - start, plain);
        return plain;
    }
    NSmartPtr<NMutableString> value;
    NMutableString::create(value);
    for (uint64_t i = start + 1; i < end; ++i) {
        if (units[i] == '"')
            break;
        if (units[i] == '\\' && i + 1 < end)
            ++i;
        value->appendCharacter(units[i]);
    }
    NSmartPtr<NString> result;
    value->moveToImmutable(result);
    return result;
}

// The UTF-8 bytes of the text, all of them; a lone surrogate becomes U+FFFD.
std::string mimeUTF8(NString* text)
{
    return text ? NUTF16ToUTF8Replacing(text->characters(), text->length()) : std::string();
}

// UTF-8 of the text for a header line: without control characters (CR and
// LF above all; a tab stays), and with '"' and '\' escaped when `quoted`,
// so nothing a caller names can end the line or the quoted string early.
std::string mimeHeaderText(NString* text, bool quoted)
{
    std::string out;
    for (char c : mimeUTF8(text)) {
        if ((uint8_t(c) < 0x20 && c != '\t') || c == 0x7F)
            continue;
        if (quoted && (c == '"' || c == '\\'))
            out += '\\';
        out += c;
    }
    return out;
}

void mimeAppend(NMutableData* out, const std::string& text)
{
    out->appendBytes(text.data(), text.size());
}

} // namespace

NMIMENode::NMIMENode()
{
    NMutableDictionary::create(m_headers);
}

NMIMENode::~NMIMENode() = default;

void NMIMENode::create(NSmartPtr<NMIMENode>& out)
{
    out = NMakeObject<NMIMENode>();
}

void NMIMENode::textPart(NString* name, NString* text, NSmartPtr<NMIMENode>& out)
{
    NSmartPtr<NMIMENode> node = NMakeObject<NMIMENode>();
    std::string bytes = mimeUTF8(text);
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    node->m_data = data;
    node->setContentType(NSTR("text/plain; charset=utf-8"));
    node->m_name = name;
    out = node;
}

void NMIMENode::setData(NData* data)
{
    m_data = data;
    dispositionParameter(NSTR("name"), m_name);
    dispositionParameter(NSTR("filename"), m_filename);
}

void NMIMENode::setContentType(NString* type)
{
    m_headers->setOrRemoveObjectForKey(type, NSTR("content-type"));
}

void NMIMENode::setHeader(NString* value, NString* name)
{
    if (name)
        m_headers->setOrRemoveObjectForKey(value, name);
}

void NMIMENode::setName(NString* name)
{
    m_name = name;
}

void NMIMENode::setFilename(NString* filename)
{
    m_filename = filename;
}

void NMIMENode::contentType(NSmartPtr<NString>& out) const
{
    m_headers->stringForKey(NSTR("content-type"), out);
}

void NMIMENode::dispositionParameter(NString* parameter, NSmartPtr<NString>& out) const
{
    out = nullptr;
    NSmartPtr<NString> disposition;
    m_headers->stringForKey(NSTR("content-disposition"), disposition);
    if (!disposition || !parameter)
        return;
    const NChar* units = disposition->characters();
    const NChar* wanted = parameter->characters();
    uint64_t wantedLength = parameter->length();
    mimeSplitParameters(units, disposition->length(), [&](uint64_t start, uint64_t end) {
        while (start < end && NCharIsSpace(units[start]))
            ++start;
        while (end > start && NCharIsSpace(units[end - 1]))
            --end;
        uint64_t equals = start;
        while (equals < end && units[equals] != '=')
            ++equals;
        if (equals == end)
            return false;
        uint64_t nameEnd = equals;
        while (nameEnd > start && NCharIsSpace(units[nameEnd - 1]))
            --nameEnd;
        if (nameEnd - start != wantedLength || std::memcmp(units + start, wanted, wantedLength * sizeof(NChar)) != 0)
            return false;
        uint64_t valueStart = equals + 1;
        while (valueStart < end && NCharIsSpace(units[valueStart]))
            ++valueStart;
        out = mimeUnquote(units, valueStart, end);
        return true;
    });
}

void NMIMENode::parseMultipart(NData* body, NString* boundary, NSmartPtr<NMutableArray>& out)
{
    out = nullptr;
    if (!body || !boundary)
        return;
    const char* boundaryText = boundary->cString(kNStringEncodingASCII);
    if (!boundaryText) {
        NLog(kModule, nullptr, 3, "multipart boundary is no ASCII text");
        return;
    }
    const std::string delimiter = std::string("--") + boundaryText;
    const std::string nextPart = "\r\n" + delimiter;
    const std::string blankLine = "\r\n\r\n";
    const uint8_t* bytes = body->bytes();
    uint64_t length = body->length();
    if (length < delimiter.size() || std::memcmp(bytes, delimiter.data(), delimiter.size()) != 0) {
        NLog(kModule, nullptr, 3, "multipart body does not begin with its boundary");
        return;
    }

    NSmartPtr<NMutableArray> parts;
    NMutableArray::create(parts);
    uint64_t position = delimiter.size();
    for (;;) {
        uint64_t next = mimeFind(bytes, length, position, nextPart);
        uint64_t blank = mimeFind(bytes, length, position, blankLine);
        if (next == kMIMENotFound || blank == kMIMENotFound || blank + blankLine.size() > next) {
            NLog(kModule, nullptr, 3, "multipart part %llu is incomplete",
                static_cast<unsigned long long>(parts->count()));
            return;
        }
        uint64_t dataStart = blank + blankLine.size();
        NSmartPtr<NMIMENode> node = NMakeObject<NMIMENode>();
        NSmartPtr<NString> headerText;
        NString::withBytes(bytes + position + 2, dataStart - position - 2, kNStringEncodingUTF8, headerText);
        if (headerText)
            mimeReadHeaderLines(headerText, node->m_headers);
        NSmartPtr<NData> data;
        NData::withBytes(bytes + dataStart, next - dataStart, data);
        node->setData(data);
        parts->addObject(node);

        uint64_t afterDelimiter = next + nextPart.size();
        if (length - afterDelimiter >= 4 && std::memcmp(bytes + afterDelimiter, "--\r\n", 4) == 0)
            break;
        position = afterDelimiter;
    }
    out = parts;
}

void NMIMENode::writeMultipart(NArray* parts, NSmartPtr<NString>& boundary, NSmartPtr<NMutableData>& out)
{
    uint64_t count = parts ? parts->count() : 0;
    char letters[kMIMEBoundaryLength + 1] = {};
    for (bool clash = true; clash;) {
        for (size_t i = 0; i < kMIMEBoundaryLength; ++i)
            letters[i] = char('a' + NRandom::random() % 25);
        clash = false;
        for (uint64_t i = 0; i < count && !clash; ++i) {
            NMIMENode* node = NCast<NMIMENode>(parts->objectAtIndexNoRetain(i));
            clash = node && mimeContains(node->m_data, letters, kMIMEBoundaryLength);
        }
    }
    NString::withCString(letters, kNStringEncodingASCII, boundary);

    NSmartPtr<NMutableData> body;
    NMutableData::create(body);
    bool first = true;
    for (uint64_t i = 0; i < count; ++i) {
        NMIMENode* node = NCast<NMIMENode>(parts->objectAtIndexNoRetain(i));
        if (!node)
            continue;
        std::string head = first ? "" : "\r\n";
        first = false;
        head += std::string("--") + letters + "\r\n";
        head += "Content-Disposition: form-data; name=\"" + mimeHeaderText(node->m_name, true) + "\"";
        if (node->m_filename)
            head += "; filename=\"" + mimeHeaderText(node->m_filename, true) + "\"";
        NSmartPtr<NString> type;
        node->contentType(type);
        head += "\r\nContent-Type: " + mimeHeaderText(type, false) + "\r\n\r\n";
        mimeAppend(body, head);
        if (node->m_data)
            body->appendData(node->m_data);
    }
    mimeAppend(body, std::string("\r\n--") + letters + "--\r\n\r\n");
    out = body;
}

void NMIMENode::headers(NSmartPtr<NMutableDictionary>& out) const
{
    out = m_headers;
}

void NMIMENode::data(NSmartPtr<NData>& out) const
{
    out = m_data;
}

void NMIMENode::name(NSmartPtr<NString>& out) const
{
    out = m_name;
}

void NMIMENode::filename(NSmartPtr<NString>& out) const
{
    out = m_filename;
}
