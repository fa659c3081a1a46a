#include "ZuShared/http/NHTTPHeader.h"

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NChar.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8.h"

namespace {

// Optional white space, decimal digits, optional white space; no sign. The
// value is checked digit by digit, so a long run of digits cannot wrap
// around into a plausible length.
bool headerParseLength(NString* text, int64_t* length)
{
    const NChar* units = text->characters();
    uint64_t start = 0;
    uint64_t end = text->length();
    while (start < end && NCharIsSpace(units[start]))
        ++start;
    while (end > start && NCharIsSpace(units[end - 1]))
        --end;
    if (start == end)
        return false;
    int64_t value = 0;
    for (uint64_t i = start; i < end; ++i) {
        if (!NCharIsDigit(units[i]))
            return false;
        int digit = units[i] - '0';
        if (value > (INT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *length = value;
    return true;
}

// The UTF-8 bytes of the text, all of them; a lone surrogate becomes U+FFFD.
std::string headerUTF8(NString* text)
{
    return text ? NUTF16ToUTF8Replacing(text->characters(), text->length()) : std::string();
}

} // namespace

NHTTPHeader::NHTTPHeader(NDictionary* fields)
{
    if (fields)
        NMutableDictionary::mutableCopyOf(fields, m_fields);
    if (!m_fields)
        NMutableDictionary::create(m_fields);
}

NHTTPHeader::~NHTTPHeader() = default;

void NHTTPHeader::create(NSmartPtr<NHTTPHeader>& out)
{
    out = NMakeObject<NHTTPHeader>();
}

void NHTTPHeader::fields(NSmartPtr<NMutableDictionary>& out) const
{
    out = m_fields;
}

void NHTTPHeader::value(NString* name, NSmartPtr<NString>& out) const
{
    out = nullptr;
    if (!name)
        return;
    NDictionaryIterator keys(m_fields, NDictionaryWalk::Keys);
    NSmartPtr<NObject> key;
    for (keys.nextElement(key); key; keys.nextElement(key)) {
        NString* stored = NCast<NString>(key);
        if (stored && stored->compareWithOptions(name, kNStringCaseInsensitive) == 0) {
            m_fields->stringForKey(stored, out);
            return;
        }
    }
}

void NHTTPHeader::exactValue(NString* name, NSmartPtr<NString>& out) const
{
    m_fields->stringForKey(name, out);
}

void NHTTPHeader::setValue(NString* name, NString* value)
{
    if (!name)
        return;
    m_fields->setOrRemoveObjectForKey(value, name);
}

void NHTTPHeader::addValue(NString* name, NString* value)
{
    if (!name)
        return;
    NSmartPtr<NString> existing;
    exactValue(name, existing);
    if (!existing || !value) {
        setValue(name, value);
        return;
    }
    NSmartPtr<NMutableString> joined;
    NMutableString::withString(existing, joined);
    joined->appendUTF8String(", ");
    joined->appendString(value);
    NSmartPtr<NString> text;
    joined->moveToImmutable(text);
    m_fields->setObjectForKey(text, name);
}

void NHTTPHeader::contentType(NSmartPtr<NString>& out) const
{
    exactValue(NSTR("Content-Type"), out);
}

void NHTTPHeader::mimeType(NSmartPtr<NString>& out) const
{
    NSmartPtr<NString> type;
    contentType(type);
    out = type;
    if (!type)
        return;
    const NChar* units = type->characters();
    for (uint64_t i = 0; i < type->length(); ++i) {
        if (units[i] == ';') {
            type->substringToIndex(i, out);
            return;
        }
    }
}

void NHTTPHeader::setContentType(NString* value)
{
    setValue(NSTR("Content-Type"), value);
}

int64_t NHTTPHeader::contentLength() const
{
    NSmartPtr<NString> text;
    exactValue(NSTR("Content-Length"), text);
    int64_t length = -1;
    if (!text || !headerParseLength(text, &length))
        return -1;
    return length;
}

void NHTTPHeader::setContentLength(int64_t length)
{
    NSmartPtr<NString> text;
    NString::withFormat(text, "%lld", static_cast<long long>(length));
    setValue(NSTR("Content-Length"), text);
}

void NHTTPHeader::setBasicAuthorization(NString* user, NString* password)
{
    std::string credentials = headerUTF8(user) + ":" + headerUTF8(password);
    std::vector<char> encoded(NBase64EncodedLength(credentials.size()));
    NBase64EncodeInto(credentials.data(), credentials.size(), encoded.data());
    std::string value = "Basic " + std::string(encoded.data(), encoded.size());
    NSmartPtr<NString> text;
    NString::withCString(value.c_str(), text);
    setValue(NSTR("Authorization"), text);
}

void NHTTPHeader::description(NSmartPtr<NString>& out)
{
    m_fields->description(out);
}

void NHTTPHeader::mutableCopy(NSmartPtr<NObject>& out)
{
    out = NMakeObject<NHTTPHeader>(m_fields.get()).get();
}
