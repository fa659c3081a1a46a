#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NDictionary;
class NMutableDictionary;
class NString;

// The header field list of an HTTP message, requests and responses, client
// and server side. Names are stored exactly as given, letter case included:
// "Content-Length" and "content-length" are two entries. The entries have no
// order of their own; they enumerate (and a message writes them) in the
// dictionary's order. No lock: the message that owns the header guards it.
//
// Names compare ignoring case in ASCII only; a name or value holding a
// carriage return, line feed or NUL is refused, since on the wire it would
// end the field early. The description hides the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie.
class NHTTPHeader : public NObject {
    N_CLASS(NHTTPHeader, NObject)
public:
    // The fields become a copy of the dictionary's (entries refused by
    // setValue left out), or a new empty one.
    explicit NHTTPHeader(NDictionary* fields = nullptr);
    ~NHTTPHeader() override;

    static void create(NSmartPtr<NHTTPHeader>& out);

    // The dictionary itself (name to NString value), for the message writer
    // and parser that walk it.
    void fields(NSmartPtr<NMutableDictionary>& out) const;

    // The value of the first entry (in enumeration order) whose name equals
    // the given one ignoring ASCII letter case; null when none does or its
    // value is no string.
    void value(NString* name, NSmartPtr<NString>& out) const;
    // Stores the value under exactly that name, replacing an entry of exactly
    // that name; an entry differing only in case stays beside it. A null
    // value removes the entry. -5 (and nothing changes) for a null name or
    // a name or value holding CR, LF or NUL.
    NResult setValue(NString* name, NString* value);
    // Joins the value to an entry of exactly that name with ", " (repeated
    // fields of a received message); otherwise as setValue.
    NResult addValue(NString* name, NString* value);

    // The entry named exactly "Content-Type".
    void contentType(NSmartPtr<NString>& out) const;
    // contentType() up to its first ";", not trimmed; all of it without ";".
    void mimeType(NSmartPtr<NString>& out) const;
    void setContentType(NString* value);

    // The entry named exactly "Content-Length" (letter case must match) as a
    // decimal number; -1 when it is missing, no string, not a plain decimal
    // number (white space around it allowed), negative, or beyond 2^63 - 1.
    int64_t contentLength() const;
    // Stores the length in decimal; 64-bit, so bodies of 2 GiB and more are
    // stated correctly.
    void setContentLength(int64_t length);
    // "Authorization: Basic " and the Base64 form of the UTF-8 text user ":"
    // password (a null user or password counts as empty).
    void setBasicAuthorization(NString* user, NString* password);

    // The dictionary's description, credential values shown as
    // "(redacted)".
    void description(NSmartPtr<NString>& out) override;
    // A new NHTTPHeader over a mutable copy of the fields.
    void mutableCopy(NSmartPtr<NObject>& out) override;

private:
    void exactValue(NString* name, NSmartPtr<NString>& out) const;
    NResult checkField(NString* name, NString* value) const;

    NSmartPtr<NMutableDictionary> m_fields;
};
