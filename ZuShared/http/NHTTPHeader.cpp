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
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NUTF8.h"

#define kModule "NHTTPHeader"

namespace {

// Field names compare ignoring case in ASCII only. Unicode case folding
// would let a name such as "Tran\u017Ffer-Encoding" (a long s) pass for
// Transfer-Encoding here while the peer reading the same bytes sees another
// field: a way to smuggle a request past this side's checks.
bool headerNamesMatch(NString* stored, NString* asked)
{
    uint64_t length = stored->length();
    if (asked->length() != length)
        return false;
    const NChar* a = stored->characters();
    const NChar* b = asked->characters();
    for (uint64_t i = 0; i < length; ++i) {
        if (a[i] == b[i])
            continue;
        if (a[i] >= 0x80 || b[i] >= 0x80 || NCharToLower(a[i]) != NCharToLower(b[i]))
            return false;
    }
    return true;
}

// A carriage return, line feed or NUL ends a field on the wire: inside a name
// or a value it would let the text start a field or a message of its own.
bool headerTextIsSafe(NString* text)
{
    const NChar* units = text->characters();
    for (uint64_t i = 0; i < text->length(); ++i) {
        if (units[i] == '\r' || units[i] == '\n' || units[i] == 0)
            return false;
    }
    return true;
}

// Fields whose values are credentials: their values never reach a log.
bool headerHoldsSecret(NObject* key)
{
    static const char* const kSecretNames[] = { "Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie" };
    NString* name = NCast<NString>(key);
    if (!name)
        return false;
    const NChar* units = name->characters();
    for (const char* secret : kSecretNames) {
        uint64_t i = 0;
        while (i < name->length() && secret[i] && NCharToLower(units[i]) == NCharToLower(NChar(secret[i])))
            ++i;
        if (i == name->length() && !secret[i])
            return true;
    }
    return false;
}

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
    NMutableDictionary::create(m_fields);
    if (!fields)
        return;
    // Entries go through setValue, so that the same rules hold for them.
    NDictionaryIterator keys(fields, NDictionaryWalk::Keys);
    NSmartPtr<NObject> key;
    for (keys.nextElement(key); key; keys.nextElement(key)) {
        NSmartPtr<NObject> value;
        fields->objectForKey(key, value);
        NString* name = NCast<NString>(key);
        NString* text = NCast<NString>(value);
        if (name && text) {
            (void)setValue(name, text);
            continue;
        }
        // A value of another kind is kept as it was; lookups answer null for it.
        m_fields->setObjectForKey(value, key);
    }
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
        if (stored && headerNamesMatch(stored, name)) {
            m_fields->stringForKey(stored, out);
            return;
        }
    }
}

void NHTTPHeader::exactValue(NString* name, NSmartPtr<NString>& out) const
{
    m_fields->stringForKey(name, out);
}

NResult NHTTPHeader::checkField(NString* name, NString* value) const
{
    if (!name)
        return NResult { kNResultInvalidArguments };
    if (!headerTextIsSafe(name) || (value && !headerTextIsSafe(value))) {
        // The name may be the text that carries the attack: it is not logged.
        NLog(kModule, this, 1, "header field refused: its %s holds a line break or NUL",
            headerTextIsSafe(name) ? "value" : "name");
        return NResult { kNResultInvalidArguments };
    }
    return NResult { kNResultOK };
}

NResult NHTTPHeader::setValue(NString* name, NString* value)
{
    NResult result = checkField(name, value);
    if (result.failed())
        return result;
    m_fields->setOrRemoveObjectForKey(value, name);
    return result;
}

NResult NHTTPHeader::addValue(NString* name, NString* value)
{
    NResult result = checkField(name, value);
    if (result.failed())
        return result;
    NSmartPtr<NString> existing;
    exactValue(name, existing);
    if (!existing || !value)
        return setValue(name, value);
    NSmartPtr<NMutableString> joined;
    NMutableString::withString(existing, joined);
    joined->appendUTF8String(", ");
    joined->appendString(value);
    NSmartPtr<NString> text;
    joined->moveToImmutable(text);
    m_fields->setObjectForKey(text, name);
    return result;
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
    (void)setValue(NSTR("Content-Type"), value);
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
    (void)setValue(NSTR("Content-Length"), text);
}

void NHTTPHeader::setBasicAuthorization(NString* user, NString* password)
{
    std::string credentials = headerUTF8(user) + ":" + headerUTF8(password);
    std::vector<char> encoded(NBase64EncodedLength(credentials.size()));
    NBase64EncodeInto(credentials.data(), credentials.size(), encoded.data());
    std::string value = "Basic " + std::string(encoded.data(), encoded.size());
    NSmartPtr<NString> text;
    NString::withCString(value.c_str(), text);
    // Base64 text holds no line break, so this is never refused.
    (void)setValue(NSTR("Authorization"), text);
}

void NHTTPHeader::description(NSmartPtr<NString>& out)
{
    m_fields->descriptionHidingValues(headerHoldsSecret, out);
}

void NHTTPHeader::mutableCopy(NSmartPtr<NObject>& out)
{
    out = NMakeObject<NHTTPHeader>(m_fields.get()).get();
}
