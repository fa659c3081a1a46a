#include "ZuShared/system/NURL.h"

#include <cstdint>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NChar.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8.h"

#define kModule "NURL"

namespace {

constexpr uint64_t kURLNone = UINT64_MAX;
constexpr int64_t kURLMaxPort = 65535;

uint64_t urlFindFirst(const NChar* units, uint64_t start, uint64_t end, NChar unit)
{
    for (uint64_t i = start; i < end; ++i)
        if (units[i] == unit)
            return i;
    return kURLNone;
}

uint64_t urlFindLast(const NChar* units, uint64_t start, uint64_t end, NChar unit)
{
    for (uint64_t i = end; i > start; --i)
        if (units[i - 1] == unit)
            return i - 1;
    return kURLNone;
}

NSmartPtr<NString> urlSubstring(const NChar* units, uint64_t start, uint64_t end)
{
    NSmartPtr<NString> text;
    NString::withCharacters(units + start, end - start, text);
    return text;
}

// No control character and no lone surrogate: either would reach a request
// line or a Host field unchanged.
bool urlTextIsClean(const NChar* units, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        NChar unit = units[i];
        if (unit < 0x20 || unit == 0x7F)
            return false;
        if ((unit & 0xFC00) == 0xDC00)
            return false;
        if ((unit & 0xFC00) == 0xD800) {
            if (i + 1 >= count || (units[i + 1] & 0xFC00) != 0xDC00)
                return false;
            ++i;
        }
    }
    return true;
}

// A port number: optional white space and "+", decimal digits, optional white
// space; 0 to 65535. Digits are checked as they come, so no long text can
// wrap around into the range.
bool urlParsePort(const NChar* units, uint64_t start, uint64_t end, int64_t* port)
{
    while (start < end && NCharIsSpace(units[start]))
        ++start;
    while (end > start && NCharIsSpace(units[end - 1]))
        --end;
    if (start < end && units[start] == '+')
        ++start;
    if (start == end)
        return false;
    int64_t value = 0;
    for (uint64_t i = start; i < end; ++i) {
        if (!NCharIsDigit(units[i]))
            return false;
        value = value * 10 + (units[i] - '0');
        if (value > kURLMaxPort)
            return false;
    }
    *port = value;
    return true;
}

// The characters of a host name (RFC 3986 reg-name: unreserved, sub-delims
// and "%" escapes). Anything else, a space or an "@" above all, would let a
// reader of the composed text or of the Host field see another host.
bool urlHostKeeps(NChar unit)
{
    if (unit >= 0x80)
        return false;
    if (NCharIsAlphanumeric(unit))
        return true;
    switch (unit) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

bool urlIsHexDigit(NChar unit)
{
    int value = NCharDigitValue(unit);
    return value >= 0 && value < 16;
}

// "%" and two hexadecimal digits, all before `end`.
bool urlEscapeAt(const NChar* units, uint64_t i, uint64_t end)
{
    return units[i] == '%' && i + 2 < end && urlIsHexDigit(units[i + 1]) && urlIsHexDigit(units[i + 2]);
}

// A host name, or an IP literal in brackets: hexadecimal digits, ":" and "."
// (an embedded IPv4 address), and a zone after an escaped "%".
bool urlHostIsValid(const NChar* units, uint64_t start, uint64_t end)
{
    if (end > start && units[start] == '[') {
        if (end - start < 3 || units[end - 1] != ']')
            return false;
        uint64_t close = end - 1;
        for (uint64_t i = start + 1; i < close; ++i) {
            NChar unit = units[i];
            if (unit == '%') {
                // "%25" and a zone of host characters.
                if (!urlEscapeAt(units, i, close) || units[i + 1] != '2' || units[i + 2] != '5' || i + 3 >= close)
                    return false;
                return urlHostIsValid(units, i + 3, close);
            }
            if (unit != ':' && unit != '.' && !urlIsHexDigit(unit))
                return false;
        }
        return true;
    }
    for (uint64_t i = start; i < end; ++i) {
        if (urlHostKeeps(units[i]))
            continue;
        if (!urlEscapeAt(units, i, end))
            return false;
        i += 2;
    }
    return true;
}

// RFC 3986 path characters (pchar and "/"): unreserved, sub-delims, ":" and
// "@". Everything else is escaped when a decoded path is composed again.
bool urlPathKeeps(uint8_t byte)
{
    if (NCharIsAlphanumeric(byte))
        return true;
    switch (byte) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
        return true;
    default:
        return false;
    }
}

// Spaces, control characters and text outside ASCII can never stand in a
// URL (the caller escapes the last as UTF-8 bytes); an escaped query or
// fragment keeps every other character as it is.
bool urlEscapedTextKeeps(uint8_t byte)
{
    return byte > 0x20 && byte != 0x7F;
}

// A "#" inside the query (the text had a later one) would end the query
// when the text is read again.
bool urlQueryKeeps(uint8_t byte)
{
    return urlEscapedTextKeeps(byte) && byte != '#';
}

void urlAppendEscapedByte(NMutableString* out, uint8_t byte)
{
    NChar units[3] = { '%', 0, 0 };
    NByteToHexChars(byte, units + 1, true);
    out->appendCharacters(units, 3);
}

// Appends the text with every UTF-8 byte that `keeps` refuses written as
// "%XX". A lone surrogate (possible only in fields given by a caller) is
// written as U+FFFD.
void urlAppendEscaped(NMutableString* out, NString* text, bool (*keeps)(uint8_t))
{
    const NChar* units = text->characters();
    uint64_t count = text->length();
    uint64_t i = 0;
    while (i < count) {
        uint32_t codePoint = NUTF16NextCodePoint(units, count, i);
        if (codePoint < 0x80 && keeps(uint8_t(codePoint))) {
            out->appendCharacter(NChar(codePoint));
            continue;
        }
        uint8_t bytes[4];
        int64_t length = 0;
        NUTF8EncodeCodePoint(codePoint, bytes, length);
        for (int64_t b = 0; b < length; ++b)
            urlAppendEscapedByte(out, bytes[b]);
    }
}

// A key or value of a query or form body: percent escapes as for any URL
// text, and also "&", "=" and "+", which would otherwise split the pair or
// turn into a space at the receiving end, and "?", which the URL parser
// would take for the start of the query.
void urlEscapeFormComponent(NString* text, NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NString> escaped;
    text->stringByAddingPercentEscapes(escaped);
    if (!escaped)
        return;
    NSmartPtr<NMutableString> result;
    NMutableString::create(result);
    const NChar* units = escaped->characters();
    for (uint64_t i = 0; i < escaped->length(); ++i) {
        NChar unit = units[i];
        if (unit == '&' || unit == '=' || unit == '+' || unit == '?')
            urlAppendEscapedByte(result, uint8_t(unit));
        else
            result->appendCharacter(unit);
    }
    result->moveToImmutable(out);
}

// "+" as a space, then percent escapes decoded; null when they do not decode.
void urlDecodeFormComponent(const NChar* units, uint64_t start, uint64_t end, NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> plain;
    NMutableString::create(plain);
    for (uint64_t i = start; i < end; ++i)
        plain->appendCharacter(units[i] == '+' ? NChar(' ') : units[i]);
    plain->stringByReplacingPercentEscapes(out);
}

// Splits "k=v&k2=v2" into the dictionary; later keys replace earlier ones.
void urlAddParameters(NString* text, NMutableDictionary* into)
{
    const NChar* units = text->characters();
    uint64_t count = text->length();
    uint64_t start = 0;
    while (start <= count) {
        uint64_t end = urlFindFirst(units, start, count, '&');
        if (end == kURLNone)
            end = count;
        uint64_t equals = urlFindFirst(units, start, end, '=');
        if (equals != kURLNone) {
            NSmartPtr<NString> key;
            NSmartPtr<NString> value;
            urlDecodeFormComponent(units, start, equals, key);
            urlDecodeFormComponent(units, equals + 1, end, value);
            if (key && value)
                into->setObjectForKey(value, key);
        }
        start = end + 1;
    }
}

} // namespace

NURL::NURL() = default;

NURL::~NURL() = default;

void NURL::withString(NString* text, NSmartPtr<NURL>& out)
{
    out = nullptr;
    if (!text)
        return;
    const NChar* units = text->characters();
    uint64_t count = text->length();
    if (!urlTextIsClean(units, count)) {
        NLog(kModule, nullptr, 3, "URL text with a control character or a lone surrogate refused");
        return;
    }
    uint64_t colon = urlFindFirst(units, 0, count, ':');
    if (colon == kURLNone)
        return;
    NSmartPtr<NURL> url(new NURL());
    url->m_scheme = urlSubstring(units, 0, colon);

    uint64_t restStart = colon + 1;
    uint64_t restEnd = count;
    uint64_t hashMark = urlFindLast(units, restStart, restEnd, '#');
    if (hashMark != kURLNone) {
        url->m_fragment = urlSubstring(units, hashMark + 1, restEnd);
        restEnd = hashMark;
    }
    uint64_t question = urlFindLast(units, restStart, restEnd, '?');
    if (question != kURLNone) {
        url->m_query = urlSubstring(units, question + 1, restEnd);
        restEnd = question;
    }

    // Only the hierarchical form with an authority is understood; a mail
    // address or a relative form is no URL here.
    if (restEnd == restStart || units[restStart] != '/')
        return;
    if (restEnd - restStart == 1 || units[restStart + 1] != '/') {
        NLog(kModule, nullptr, 3, "notimpl");
        return;
    }

    uint64_t authorityStart = restStart + 2;
    uint64_t authorityEnd = restEnd;
    uint64_t slash = urlFindFirst(units, authorityStart, restEnd, '/');
    if (slash == kURLNone) {
        NString::emptyString(url->m_path);
    } else {
        authorityEnd = slash;
        urlSubstring(units, slash, restEnd)->stringByReplacingPercentEscapes(url->m_path);
        if (!url->m_path)
            return;
    }

    // Only the last "?" and "#" split; one left in the authority would split
    // the composed text elsewhere.
    if (urlFindFirst(units, authorityStart, authorityEnd, '?') != kURLNone
        || urlFindFirst(units, authorityStart, authorityEnd, '#') != kURLNone) {
        NLog(kModule, nullptr, 3, "URL host or user with \"?\" or \"#\" refused");
        return;
    }

    // The last "@" ends the user information: a password may hold one, and
    // a split at the first would hand the rest of it to the host.
    uint64_t hostStart = authorityStart;
    uint64_t at = urlFindLast(units, authorityStart, authorityEnd, '@');
    if (at != kURLNone) {
        uint64_t userColon = urlFindFirst(units, authorityStart, at, ':');
        if (userColon == kURLNone) {
            url->m_user = urlSubstring(units, authorityStart, at);
        } else {
            url->m_user = urlSubstring(units, authorityStart, userColon);
            url->m_password = urlSubstring(units, userColon + 1, at);
        }
        hostStart = at + 1;
    }

    uint64_t portStart = kURLNone;
    if (authorityEnd - hostStart >= 3 && units[hostStart] == '[') {
        uint64_t bracket = urlFindFirst(units, hostStart, authorityEnd, ']');
        if (bracket == kURLNone)
            return;
        if (!urlHostIsValid(units, hostStart, bracket + 1)) {
            NLog(kModule, nullptr, 3, "URL host with a character outside the host grammar refused");
            return;
        }
        url->m_host = urlSubstring(units, hostStart, bracket + 1);
        if (bracket + 1 < authorityEnd) {
            // Only a port may follow the bracket.
            if (units[bracket + 1] != ':') {
                NLog(kModule, nullptr, 3, "URL host with text after its \"]\" refused");
                return;
            }
            portStart = bracket + 2;
        }
    } else {
        uint64_t hostColon = urlFindLast(units, hostStart, authorityEnd, ':');
        uint64_t hostEnd = hostColon == kURLNone ? authorityEnd : hostColon;
        // A second ":" makes the text ambiguous: composed without its
        // default port it would read as another host and port.
        if (urlFindFirst(units, hostStart, hostEnd, ':') != kURLNone) {
            NLog(kModule, nullptr, 3, "URL host with more than one \":\" refused");
            return;
        }
        if (!urlHostIsValid(units, hostStart, hostEnd)) {
            NLog(kModule, nullptr, 3, "URL host with a character outside the host grammar refused");
            return;
        }
        url->m_host = urlSubstring(units, hostStart, hostEnd);
        if (hostColon != kURLNone)
            portStart = hostColon + 1;
    }

    if (portStart == kURLNone) {
        defaultPort(url->m_scheme, url->m_port);
    } else {
        int64_t port = 0;
        if (!urlParsePort(units, portStart, authorityEnd, &port)) {
            NLog(kModule, nullptr, 3, "URL port is no number from 0 to 65535");
            return;
        }
        NNumber::withInt64(port, url->m_port);
    }
    out = url;
}

void NURL::withComponents(NString* scheme, NString* host, NNumber* port, NString* path, NString* query,
    NString* user, NString* password, NSmartPtr<NURL>& out)
{
    out = nullptr;
    if (port && (port->int64Value() < 0 || port->int64Value() > kURLMaxPort || port->isFloat())) {
        NLog(kModule, nullptr, 3, "URL port is no number from 0 to 65535");
        return;
    }
    // Composed, such a host would read back as another one.
    if (host && !urlHostIsValid(host->characters(), 0, host->length())) {
        NLog(kModule, nullptr, 3, "URL host with a character outside the host grammar refused");
        return;
    }
    NSmartPtr<NURL> url(new NURL());
    url->m_scheme = scheme;
    url->m_host = host;
    url->m_port = port;
    url->m_path = path;
    url->m_query = query;
    url->m_user = user;
    url->m_password = password;
    out = url;
}

void NURL::defaultPort(NString* scheme, NSmartPtr<NNumber>& out)
{
    out = nullptr;
    if (!scheme)
        return;
    struct Entry {
        NString* scheme;
        int32_t port;
    };
    const Entry table[] = {
        { NSTR("http"), 80 },
        { NSTR("ws"), 80 },
        { NSTR("https"), 443 },
        { NSTR("wss"), 443 },
        { NSTR("vnc"), 5900 },
        { NSTR("ssh"), 22 },
        { NSTR("rdp"), 3389 },
    };
    for (const Entry& entry : table) {
        if (scheme->isEqual(entry.scheme)) {
            NNumber::withInt64(entry.port, out);
            return;
        }
    }
}

void NURL::queryStringWithDictionary(NDictionary* dictionary, NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    if (dictionary) {
        NDictionaryIterator keys(dictionary, NDictionaryWalk::Keys);
        NSmartPtr<NObject> keyObject;
        for (keys.nextElement(keyObject); keyObject; keys.nextElement(keyObject)) {
            NString* key = NCast<NString>(keyObject);
            NSmartPtr<NString> escapedKey;
            if (key)
                urlEscapeFormComponent(key, escapedKey);
            if (!escapedKey)
                continue;
            if (text->length())
                text->appendCharacter('&');
            text->appendString(escapedKey);
            NSmartPtr<NObject> value;
            dictionary->objectForKey(keyObject, value);
            NSmartPtr<NString> escapedValue;
            if (NString* string = NCast<NString>(value))
                urlEscapeFormComponent(string, escapedValue);
            if (escapedValue && escapedValue->length()) {
                text->appendCharacter('=');
                text->appendString(escapedValue);
            }
        }
    }
    text->moveToImmutable(out);
}

void NURL::compose(Form form, NSmartPtr<NString>& out) const
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    bool full = form != Form::Resource;
    if (full) {
        text->appendString(m_scheme);
        text->appendUTF8String("://");
        if (m_user) {
            text->appendString(m_user);
            if (m_password) {
                text->appendCharacter(':');
                if (form == Form::Described)
                    text->appendUTF8String("--redacted--");
                else
                    text->appendString(m_password);
            }
            text->appendCharacter('@');
        }
        text->appendString(m_host);
        if (m_port) {
            NSmartPtr<NNumber> standard;
            defaultPort(m_scheme, standard);
            if (!standard || standard->int64Value() != m_port->int64Value())
                text->appendCFormat(":%lld", static_cast<long long>(m_port->int64Value()));
        }
    }
    if (m_path && m_path->length())
        urlAppendEscaped(text, m_path, urlPathKeeps);
    else if (!full)
        text->appendCharacter('/');
    if (m_query && m_query->length()) {
        text->appendCharacter('?');
        urlAppendEscaped(text, m_query, urlQueryKeeps);
    }
    if (m_fragment && m_fragment->length()) {
        text->appendCharacter('#');
        urlAppendEscaped(text, m_fragment, urlEscapedTextKeeps);
    }
    text->moveToImmutable(out);
}

void NURL::absoluteString(NSmartPtr<NString>& out) const
{
    compose(Form::Absolute, out);
}

void NURL::resourceString(NSmartPtr<NString>& out) const
{
    compose(Form::Resource, out);
}

void NURL::parameters(NSmartPtr<NDictionary>& out) const
{
    out = nullptr;
    if (!m_query && !m_fragment)
        return;
    NSmartPtr<NMutableDictionary> result;
    NMutableDictionary::create(result);
    if (m_query)
        urlAddParameters(m_query, result);
    if (m_fragment)
        urlAddParameters(m_fragment, result);
    out = result.get();
}

bool NURL::isEqual(NObject* other)
{
    NURL* url = NCast<NURL>(other);
    if (!url)
        return false;
    if (url == this)
        return true;
    NSmartPtr<NString> mine;
    NSmartPtr<NString> theirs;
    absoluteString(mine);
    url->absoluteString(theirs);
    return mine->isEqual(theirs);
}

uint64_t NURL::hash()
{
    NSmartPtr<NString> text;
    absoluteString(text);
    return text->hash();
}

void NURL::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NString> text;
    compose(Form::Described, text);
    NString::withFormat(out, "<url: %N>", text.get());
}

void NURL::copy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NURL> url(new NURL());
    url->m_scheme = m_scheme;
    url->m_host = m_host;
    url->m_port = m_port;
    url->m_query = m_query;
    url->m_path = m_path;
    url->m_user = m_user;
    url->m_password = m_password;
    url->m_fragment = m_fragment;
    out = url.get();
}

void NURL::scheme(NSmartPtr<NString>& out) const
{
    out = m_scheme;
}

void NURL::host(NSmartPtr<NString>& out) const
{
    out = m_host;
}

void NURL::port(NSmartPtr<NNumber>& out) const
{
    out = m_port;
}

void NURL::query(NSmartPtr<NString>& out) const
{
    out = m_query;
}

void NURL::path(NSmartPtr<NString>& out) const
{
    out = m_path;
}

void NURL::user(NSmartPtr<NString>& out) const
{
    out = m_user;
}

void NURL::password(NSmartPtr<NString>& out) const
{
    out = m_password;
}

void NURL::fragment(NSmartPtr<NString>& out) const
{
    out = m_fragment;
}
