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

namespace {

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
    NLogSetStderrLevel(0);
    NSmartPtr<NString> text;
    NString::withBytes(data, size, kNStringEncodingUTF8, text);
    if (!text)
        return 0;
    NSmartPtr<NURL> url;
    NURL::withString(text, url);
    if (!url)
        return 0;

    check(bool(url->scheme()) && bool(url->host()) && bool(url->path()));
    if (NSmartPtr<NNumber> port = url->port())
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
    check(sameText(again->scheme(), url->scheme()));
    check(sameText(again->user(), url->user()));
    check(sameText(again->password(), url->password()));
    check(sameText(again->host(), url->host()));
    check(NIsEqual(again->port(), url->port()));
    check(sameText(again->path(), url->path()));
    // The composer escapes spaces and text outside ASCII in the query and the
    // fragment (the parser lets no control character in), and a "#" in the
    // query; nothing else changes.
    check(sameOptionalText(again->query(), composedForm(url->query(), true)));
    check(sameOptionalText(again->fragment(), composedForm(url->fragment(), false)));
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
    check(bool(parameters) == (url->query() || url->fragment()));
    return 0;
}
