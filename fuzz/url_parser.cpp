// Parses arbitrary text as a URL, the way addresses from redirects, settings
// and the gateway are read, and checks what a parsed URL promises: a port
// from 0 to 65535; a composed text that is one token (no space, no control
// character) and parses back into the same URL; equal copies; parameters
// that can be read.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"

namespace {

// What a getter hands out through its out-parameter, as a value.
template<typename T, typename Owner, typename Holder>
NSmartPtr<T> urlGot(const Holder& holder, void (Owner::*getter)(NSmartPtr<T>&) const)
{
    NSmartPtr<T> out;
    const Owner* owner = &*holder;
    (owner->*getter)(out);
    return out;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool sameText(const NSmartPtr<NString>& a, const NSmartPtr<NString>& b)
{
    return NIsEqual(a, b);
}

// An empty query or fragment composes like none.
bool sameOptionalText(const NSmartPtr<NString>& a, const NSmartPtr<NString>& b)
{
    bool aEmpty = !a || a->length() == 0;
    bool bEmpty = !b || b->length() == 0;
    return aEmpty == bEmpty && (aEmpty || a->isEqual(b));
}

NSmartPtr<NString> composedForm(const NSmartPtr<NString>& text, bool isQuery)
{
    if (!text)
        return text;
    std::string bytes = text->stdString();
    std::string escaped;
    for (unsigned char byte : bytes) {
        if (byte > 0x20 && byte < 0x7F && !(isQuery && byte == '#')) {
            escaped += char(byte);
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        escaped += hex;
    }
    NSmartPtr<NString> result;
    NString::withCString(escaped.c_str(), result);
    return result;
}

void checkOneToken(NString* text)
{
    for (uint64_t i = 0; i < text->length(); ++i) {
        NChar unit = text->characterAtIndex(i);
        check(unit > 0x20 && unit != 0x7F);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Fuzzing writes no log lines: the logger keeps no outputs.
    fuzzQuiet();
    NSmartPtr<NString> text = fuzzUTF8Text(data, size);
    if (!text)
        return 0;
    NSmartPtr<NURL> url;
    NURL::withString(text, url);
    if (!url)
        return 0;

    check(bool(urlGot(url, &NURL::scheme)) && bool(urlGot(url, &NURL::host)) && bool(urlGot(url, &NURL::path)));
    if (NSmartPtr<NNumber> port = urlGot(url, &NURL::port))
        check(port->int64Value() >= 0 && port->int64Value() <= 65535);

    NSmartPtr<NString> resource;
    url->resourceString(resource);
    check(resource && resource->length() > 0);
    checkOneToken(resource);

    NSmartPtr<NString> absolute;
    url->absoluteString(absolute);
    NSmartPtr<NURL> again;
    NURL::withString(absolute, again);
    check(bool(again));
    check(sameText(urlGot(again, &NURL::scheme), urlGot(url, &NURL::scheme)));
    check(sameText(urlGot(again, &NURL::user), urlGot(url, &NURL::user)));
    check(sameText(urlGot(again, &NURL::password), urlGot(url, &NURL::password)));
    check(sameText(urlGot(again, &NURL::host), urlGot(url, &NURL::host)));
    check(NIsEqual(urlGot(again, &NURL::port), urlGot(url, &NURL::port)));
    check(sameText(urlGot(again, &NURL::path), urlGot(url, &NURL::path)));
    // The composer escapes spaces and text outside ASCII in the query and the
    // fragment (the parser lets no control character in), and a "#" in the
    // query; nothing else changes.
    check(sameOptionalText(urlGot(again, &NURL::query), composedForm(urlGot(url, &NURL::query), true)));
    check(sameOptionalText(urlGot(again, &NURL::fragment), composedForm(urlGot(url, &NURL::fragment), false)));
    NSmartPtr<NString> absoluteAgain;
    again->absoluteString(absoluteAgain);
    check(absoluteAgain->isEqual(absolute));
    check(again->isEqual(url) && url->isEqual(again));
    check(again->hash() == url->hash());

    NSmartPtr<NObject> copied;
    url->copy(copied);
    check(copied && copied->isEqual(url));

    NSmartPtr<NString> description;
    url->description(description);
    check(bool(description));

    NSmartPtr<NDictionary> parameters;
    url->parameters(parameters);
    check(bool(parameters) == (urlGot(url, &NURL::query) || urlGot(url, &NURL::fragment)));
    return 0;
}
