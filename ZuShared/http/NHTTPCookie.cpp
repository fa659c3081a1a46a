#include "ZuShared/http/NHTTPCookie.h"

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "NHTTPCookie"

namespace {

const char* const kCookieMonths[12] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
    "Dec" };
const char* const kCookieWeekdays[7] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };

bool cookieCharacterAllowed(NChar unit)
{
    return unit >= 0x21 && unit <= 0x7E && unit != '"' && unit != ',' && unit != ';' && unit != '\\';
}

void cookieTrimmed(NString* text, NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> trimmed;
    text->stringByTrimmingWhitespace(trimmed);
    out = trimmed.get();
}

// Letter case mapped for ASCII only: attribute names are ASCII words, and a
// locale's own mapping (a Turkish dotless i) must not change them.
void cookieLowercased(NString* text, NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> lower;
    NMutableString::create(lower);
    for (uint64_t i = 0; i < text->length(); ++i) {
        NChar unit = text->characterAtIndex(i);
        lower->appendCharacter(unit >= 'A' && unit <= 'Z' ? NChar(unit + ('a' - 'A')) : unit);
    }
    out = lower.get();
}

void cookieSplit(NString* text, const char* separator, NSmartPtr<NMutableArray>& out)
{
    NSmartPtr<NString> by;
    NString::withCString(separator, by);
    text->componentsSeparatedByString(by, out);
    if (!out)
        NMutableArray::create(out);
}

NString* cookiePiece(NMutableArray* pieces, uint64_t index)
{
    return NCast<NString>(pieces->objectAtIndexNoRetain(index));
}

int cookieNumber(NString* text)
{
    int32_t value = 0;
    return text->getInt(&value).ok() ? value : 0;
}

// Percent escapes decoded; a text whose escapes do not decode stays as it is.
void cookieDecoded(NString* text, NSmartPtr<NString>& out)
{
    text->stringByReplacingPercentEscapes(out);
    if (!out)
        out = text;
}

} // namespace

NHTTPCookie::NHTTPCookie()
{
    NMutableDictionary::create(m_values);
}

NHTTPCookie::~NHTTPCookie() = default;

void NHTTPCookie::create(NSmartPtr<NHTTPCookie>& out)
{
    out = NMakeObject<NHTTPCookie>();
}

void NHTTPCookie::createWithSetCookie(NString* value, NString* host, NString* path, NSmartPtr<NHTTPCookie>& out)
{
    NSmartPtr<NHTTPCookie> cookie = NMakeObject<NHTTPCookie>();
    out = cookie->parse(value, host, path).ok() ? cookie : nullptr;
}

NResult NHTTPCookie::splitPair(NString* text, NSmartPtr<NString>& name, NSmartPtr<NString>& value)
{
    name = nullptr;
    value = nullptr;
    if (!text)
        return NResult { kNResultFail };
    NRange equals = text->rangeOfString(NSTR("="));
    if (equals.location == NNotFound || equals.location == 0 || equals.location + 1 >= text->length())
        return NResult { kNResultFail };
    text->substringToIndex(equals.location, name);
    text->substringFromIndex(equals.location + 1, value);
    return NResult { kNResultOK };
}

NResult NHTTPCookie::parse(NString* value, NString* host, NString* path)
{
    if (!value)
        return NResult { kNResultFail };
    NSmartPtr<NMutableArray> parts;
    cookieSplit(value, ";", parts);
    if (!parts->count())
        return NResult { kNResultFail };

    // The pairs go in only once all of them parsed.
    NSmartPtr<NMutableDictionary> pairs;
    NMutableDictionary::create(pairs);
    NSmartPtr<NString> first;
    cookieTrimmed(cookiePiece(parts, 0), first);
    NSmartPtr<NMutableArray> elements;
    cookieSplit(first, ",", elements);
    for (uint64_t i = 0; i < elements->count(); ++i) {
        NSmartPtr<NString> name;
        NSmartPtr<NString> text;
        if (splitPair(cookiePiece(elements, i), name, text).failed())
            return NResult { kNResultFail };
        NSmartPtr<NString> decodedName;
        NSmartPtr<NString> decodedText;
        cookieDecoded(name, decodedName);
        cookieDecoded(text, decodedText);
        pairs->setObjectForKey(decodedText, decodedName);
    }
    if (!pairs->count())
        return NResult { kNResultFail };
    m_values->addEntriesFromDictionary(pairs);

    bool domainGiven = false;
    bool pathGiven = false;
    for (uint64_t i = 1; i < parts->count(); ++i) {
        NSmartPtr<NString> part;
        cookieTrimmed(cookiePiece(parts, i), part);
        if (part->compareWithOptions(NSTR("secure"), kNStringCaseInsensitive) == 0) {
            m_secure = true;
            continue;
        }
        if (part->compareWithOptions(NSTR("httponly"), kNStringCaseInsensitive) == 0) {
            m_httpOnly = true;
            continue;
        }
        NSmartPtr<NString> rawName;
        NSmartPtr<NString> rawValue;
        if (splitPair(part, rawName, rawValue).failed()) {
            NLog(kModule, this, 3, "ignoring cookie %N", part);
            continue;
        }
        NSmartPtr<NString> trimmedName;
        NSmartPtr<NString> name;
        NSmartPtr<NString> attribute;
        cookieTrimmed(rawName, trimmedName);
        cookieLowercased(trimmedName, name);
        cookieTrimmed(rawValue, attribute);
        if (name->isEqual(NSTR("path"))) {
            m_path = attribute;
            pathGiven = true;
        } else if (name->isEqual(NSTR("expires"))) {
            parseDate(attribute, m_expires);
        } else if (name->isEqual(NSTR("domain"))) {
            m_domain = attribute;
            domainGiven = true;
        } else if (name->isEqual(NSTR("max-age"))) {
            int32_t seconds = 0;
            if (attribute->getInt(&seconds).ok())
                m_maxAge = seconds;
        }
    }
    if (!domainGiven && host) {
        if (host->hasPrefix(NSTR("."))) {
            m_domain = host;
        } else {
            NSmartPtr<NMutableString> dotted;
            NMutableString::withString(NSTR("."), dotted);
            dotted->appendString(host);
            m_domain = dotted.get();
        }
    }
    if (!pathGiven)
        m_path = path;
    return NResult { kNResultOK };
}

void NHTTPCookie::parseDate(NString* text, NSmartPtr<NDate>& out)
{
    out = nullptr;
    if (!text)
        return;
    NSmartPtr<NMutableArray> halves;
    cookieSplit(text, ",", halves);
    if (halves->count() != 2)
        return;
    NSmartPtr<NString> rest;
    cookieTrimmed(cookiePiece(halves, 1), rest);
    NSmartPtr<NMutableArray> fields;
    cookieSplit(rest, " ", fields);
    if (fields->count() != 3)
        return;
    NSmartPtr<NMutableArray> date;
    NSmartPtr<NMutableArray> time;
    cookieSplit(cookiePiece(fields, 0), "-", date);
    cookieSplit(cookiePiece(fields, 1), ":", time);
    if (date->count() != 3 || time->count() != 3)
        return;
    int day = cookieNumber(cookiePiece(date, 0));
    int year = cookieNumber(cookiePiece(date, 2));
    int hour = cookieNumber(cookiePiece(time, 0));
    int minute = cookieNumber(cookiePiece(time, 1));
    int second = cookieNumber(cookiePiece(time, 2));
    NSmartPtr<NString> monthName;
    cookieLowercased(cookiePiece(date, 1), monthName);
    int month = 0;
    for (int i = 0; i < 12 && !month; ++i) {
        NSmartPtr<NString> candidate;
        NString::withCString(kCookieMonths[i], candidate);
        NSmartPtr<NString> lower;
        cookieLowercased(candidate, lower);
        if (lower->isEqual(monthName))
            month = i + 1;
    }
    if (!month || day < 0 || day > 31 || year < 1970 || year > 2100 || hour < 0 || hour > 23 || minute < 0
        || minute > 59 || second < 0 || second > 59)
        return;
    NDate::withComponents(day, month, year, hour, minute, second, true, out);
}

void NHTTPCookie::values(NSmartPtr<NMutableDictionary>& out) const
{
    out = m_values;
}

void NHTTPCookie::setValue(NString* name, NString* value)
{
    if (!name)
        return;
    m_values->setObjectForKey(value ? value : NSTR(""), name);
}

void NHTTPCookie::domain(NSmartPtr<NString>& out) const
{
    out = m_domain;
}

void NHTTPCookie::setDomain(NString* domain)
{
    m_domain = domain;
}

void NHTTPCookie::path(NSmartPtr<NString>& out) const
{
    out = m_path;
}

void NHTTPCookie::setPath(NString* path)
{
    m_path = path;
}

void NHTTPCookie::setMaxAge(int32_t seconds)
{
    m_maxAge = seconds;
}

void NHTTPCookie::expires(NSmartPtr<NDate>& out) const
{
    out = m_expires;
}

void NHTTPCookie::appendPair(NMutableString* text, NString* name, NString* value)
{
    NSmartPtr<NString> clean;
    sanitize(name, clean);
    text->appendString(clean);
    if (!value || !value->length())
        return;
    text->appendUTF8String("=");
    sanitize(value, clean);
    text->appendString(clean);
}

void NHTTPCookie::setCookieString(NSmartPtr<NMutableString>& out)
{
    render(true, out);
}

void NHTTPCookie::cookieHeaderValue(NSmartPtr<NMutableString>& out)
{
    render(false, out);
}

void NHTTPCookie::render(bool withAttributes, NSmartPtr<NMutableString>& out)
{
    NMutableString::create(out);
    NDictionaryIterator names(m_values, NDictionaryWalk::Keys);
    NSmartPtr<NString> name;
    while (names.next(name)) {
        if (out->length())
            out->appendUTF8String(",");
        NSmartPtr<NString> value;
        m_values->stringForKey(name, value);
        appendPair(out, name, value);
        if (withAttributes)
            appendAttributes(out);
    }
}

void NHTTPCookie::appendAttributes(NMutableString* out)
{
    if (m_domain) {
        out->appendUTF8String("; Domain=\"");
        out->appendString(m_domain);
        out->appendUTF8String("\"");
    }
    if (m_maxAge > 0)
        out->appendCFormat("; Max-Age=%d", m_maxAge);
    if (m_expires) {
        int day = 0;
        int month = 1;
        int year = 0;
        int hour = 0;
        int minute = 0;
        int second = 0;
        int weekday = 0;
        m_expires->getComponents(true, &day, &month, &year, &hour, &minute, &second, &weekday);
        out->appendCFormat("; Expires=%s, %02d-%s-%02d %02d:%02d:%02d GMT", kCookieWeekdays[weekday % 7], day,
            kCookieMonths[(month - 1) % 12], year, hour, minute, second);
    }
    if (m_path) {
        out->appendUTF8String("; Path=");
        out->appendString(m_path);
    }
    out->appendUTF8String("; Version=\"1\"");
    if (m_secure)
        out->appendUTF8String("; Secure");
    if (m_httpOnly)
        out->appendUTF8String("; HttpOnly");
}

void NHTTPCookie::sanitize(NString* text, NSmartPtr<NString>& out)
{
    out = text;
    if (!text)
        return;
    const NChar* units = text->characters();
    uint64_t count = text->length();
    uint64_t bad = 0;
    while (bad < count && cookieCharacterAllowed(units[bad]))
        ++bad;
    if (bad == count)
        return;
    NLog(kModule, nullptr, 3, "Bad cookie char %c", int(units[bad] & 0xFF));
    NSmartPtr<NMutableString> clean;
    NMutableString::create(clean);
    for (uint64_t i = 0; i < count; ++i) {
        if (cookieCharacterAllowed(units[i]))
            clean->appendCharacter(units[i]);
    }
    out = clean.get();
}

void NHTTPCookie::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::withString(NSTR("<NHTTPCookie:"), text);
    if (m_domain) {
        text->appendUTF8String(" domain: ");
        text->appendString(m_domain);
    }
    if (m_path) {
        text->appendUTF8String(" path: ");
        text->appendString(m_path);
    }
    if (m_maxAge >= 0)
        text->appendCFormat(" maxage: %d", m_maxAge);
    if (m_expires) {
        NSmartPtr<NString> when;
        m_expires->description(when);
        text->appendUTF8String(" expire: ");
        text->appendString(when);
    }
    text->appendUTF8String(" cookies: {");
    NDictionaryIterator names(m_values, NDictionaryWalk::Keys);
    NSmartPtr<NString> name;
    bool first = true;
    while (names.next(name)) {
        text->appendUTF8String(first ? "" : ", ");
        text->appendString(name);
        text->appendUTF8String("=<redacted>");
        first = false;
    }
    text->appendUTF8String("}");
    if (m_secure)
        text->appendUTF8String(" secure ");
    if (m_httpOnly)
        text->appendUTF8String(" httpOnly ");
    text->appendUTF8String(">");
    out = text.get();
}
