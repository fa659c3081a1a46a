#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NDictionary;
class NNumber;
class NString;

// A parsed URL of the hierarchical form
//     scheme://[user[:password]@]host[:port][/path][?query][#fragment]
// with bracketed IPv6 hosts. An immutable value shared freely between
// threads: the HTTP client, the loader, the gateway, websocket and proxy
// code keep addresses as NURLs and compose them back into text for request
// lines and logs.
//
// Fields: the scheme as written (case kept); the host (an IPv6 host keeps
// its brackets); the port (the scheme's default when the text names none,
// null when the scheme has none); the query and the fragment still escaped;
// the path percent-decoded (UTF-8), starting with "/" or empty; user and
// password not decoded.
//
// Text holding a control character (U+0000-U+001F, U+007F) or a lone
// surrogate is refused, and so is a port outside 0-65535, a host with a ":"
// outside brackets and a "?" or "#" before the path: such texts would
// otherwise reach request lines and Host fields, or compose into a text that
// reads as another URL. The path is stored decoded, so the composer escapes
// it again (every byte outside the characters RFC 3986 allows in a path);
// query and fragment keep their escapes and get only spaces, control
// characters, text outside ASCII and a "#" in the query escaped. A composed
// text is thus always one ASCII token on a request line and parses back into
// the same URL.
class NURL : public NObject {
    N_CLASS(NURL, NObject)
public:
    ~NURL() override;

    // A new URL, or null when the text does not parse.
    static void withString(NString* text, NSmartPtr<NURL>& out);
    // A new URL with exactly these fields (each may be null; no fragment, no
    // default port filled in); null only for a port outside 0-65535.
    static void withComponents(NString* scheme, NString* host, NNumber* port, NString* path, NString* query,
        NString* user, NString* password, NSmartPtr<NURL>& out);

    // "http" and "ws" 80, "https" and "wss" 443, "vnc" 5900, "ssh" 22, "rdp"
    // 3389, compared exactly (letter case included); null for any other.
    static void defaultPort(NString* scheme, NSmartPtr<NNumber>& out);

    // Key "=" value pairs joined by "&", in the dictionary's order, for a
    // query or a form body. Keys and string values are percent-escaped
    // (NString::stringByAddingPercentEscapes, then also "&", "=", "+" and
    // "?", which would otherwise split or change the pair or the URL); a
    // value that is no string, or whose escaped form is empty, gives the key
    // alone. Keys that are no string are skipped.
    static void queryStringWithDictionary(NDictionary* dictionary, NSmartPtr<NString>& out);

    // The fields, retained; null when absent.
    void scheme(NSmartPtr<NString>& out) const;
    void host(NSmartPtr<NString>& out) const;
    void port(NSmartPtr<NNumber>& out) const;
    void query(NSmartPtr<NString>& out) const;
    void path(NSmartPtr<NString>& out) const;
    void user(NSmartPtr<NString>& out) const;
    void password(NSmartPtr<NString>& out) const;
    void fragment(NSmartPtr<NString>& out) const;

    // The full text: scheme "://" [user [":" password] "@"] host [":" port,
    // left out when it is the scheme's default] [path] ["?" query]
    // ["#" fragment].
    void absoluteString(NSmartPtr<NString>& out) const;
    // The target of an HTTP request line: the path or "/", then "?" and the
    // query and "#" and the fragment when they are not empty.
    void resourceString(NSmartPtr<NString>& out) const;

    // The query's and the fragment's "key=value" pairs ("+" as a space,
    // percent-decoded), the fragment's winning over the query's; pieces
    // without "=" or that do not decode are skipped. Null when the URL has
    // neither a query nor a fragment.
    void parameters(NSmartPtr<NDictionary>& out) const;

    // Equal when the other object is an NURL with the same absolute string.
    bool isEqual(NObject* other) override;
    // The absolute string's hash, so that equal URLs hash alike.
    uint64_t hash() override;
    // "<url: " absolute string ">", with a password shown as
    // "--redacted--": descriptions go into log lines.
    void description(NSmartPtr<NString>& out) override;
    // A new NURL with the same fields; URLs are immutable, there is no
    // mutable form (mutableCopy answers null).
    void copy(NSmartPtr<NObject>& out) override;

private:
    enum class Form : uint8_t {
        Resource,  // path, query and fragment
        Absolute,  // the whole text
        Described, // the whole text without the password
    };

    NURL();
    void compose(Form form, NSmartPtr<NString>& out) const;

    NSmartPtr<NString> m_scheme;
    NSmartPtr<NString> m_host;
    NSmartPtr<NNumber> m_port;
    NSmartPtr<NString> m_query;
    NSmartPtr<NString> m_path;
    NSmartPtr<NString> m_user;
    NSmartPtr<NString> m_password;
    NSmartPtr<NString> m_fragment;
};
