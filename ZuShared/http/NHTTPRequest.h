#pragma once

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"

class NArray;
class NData;
class NHTTPMessage;
class NMutableArray;
class NMutableDictionary;
class NString;
class NURL;

// An HTTP request as the system's HTTP users see it: URL, method, version,
// header, body (may be null) and multipart form parts (may be null). The
// clients build one (through NMutableHTTPRequest), turn it into wire bytes
// with message(), and the server rebuilds one from a parsed message.
//
// A request made without a header gets one holding "Host" (the URL's host,
// and ":" and the port when the URL has one, which it always has for the
// schemes with a default port); a given header is copied as it stands.
//
// The fields do not change after construction except through
// NMutableHTTPRequest; the header is handed out as the request's own object,
// which a client may fill before the request is sent. No lock: a request is
// used by one thread at a time and handed on as a finished value.
class NHTTPRequest : public NObject {
    N_CLASS(NHTTPRequest, NObject)
public:
    // Method "GET" and version "HTTP/1.1" when null; the header, the body and
    // the parts may be null (the parts are copied into an array of its own).
    NHTTPRequest(NURL* url, NString* method, NString* version, NHTTPHeader* header, NData* body, NArray* parts);
    ~NHTTPRequest() override;

    // Method "GET" when null, version "HTTP/1.1", a header with "Host" only,
    // no body, no parts.
    static void create(NURL* url, NString* method, NSmartPtr<NHTTPRequest>& out);
    // The request of a parsed request message: its target as the URL when it
    // is absolute ("http://", "https://"), else "http://", the Host field
    // and the target; its method, version, a copy of its header and its body.
    // Null for a response or when no URL can be formed.
    static void createWithMessage(NHTTPMessage* message, NSmartPtr<NHTTPRequest>& out);
    // The value of a "Host" field for the URL; null without a host.
    static void hostFieldValue(NURL* url, NSmartPtr<NString>& out);

    void url(NSmartPtr<NURL>& out) const;
    void method(NSmartPtr<NString>& out) const;
    void version(NSmartPtr<NString>& out) const;
    void header(NSmartPtr<NHTTPHeader>& out) const;
    void body(NSmartPtr<NData>& out) const;
    void parts(NSmartPtr<NMutableArray>& out) const;

    // The wire form: the request line (for CONNECT, in any letter case, the
    // URL's host and port; with `absoluteForm`, as to an HTTP proxy, the
    // absolute URL; otherwise the path, query and fragment), the header, a
    // blank line and the body. A body gets a Content-Length of its own size
    // (a preset one that disagrees is logged and replaced: a wrong length
    // would break the connection's framing); parts replace the body with a
    // multipart form. The request itself is left unchanged.
    void message(bool absoluteForm, NSmartPtr<NData>& out);

    // The request's parameters by name: the query's pairs; for a POST without
    // parts also the body's, as form pairs or, with the Content-Type
    // "application/json", the members of a JSON object; then the parts (a
    // file part as its NMIMENode, another as its text). A name without "="
    // maps to the shared NNull; later pairs replace earlier ones.
    void parameters(NSmartPtr<NMutableDictionary>& out);
    // One form-encoded component decoded ("+" as a space, percent escapes as
    // UTF-8); null when its escapes do not decode.
    static void decodeFormComponent(NString* text, NSmartPtr<NString>& out);

    // The header of message() with credential and cookie values replaced,
    // then the body's size; for log lines.
    void description(NSmartPtr<NString>& out) override;
    // An NHTTPRequest with the same fields (the header copied again).
    void copy(NSmartPtr<NObject>& out) override;
    // An NMutableHTTPRequest made by its create() from the same fields.
    void mutableCopy(NSmartPtr<NObject>& out) override;

protected:
    // The message that message() serialises.
    void buildMessage(bool absoluteForm, NSmartPtr<NHTTPMessage>& out);

    NSmartPtr<NURL> m_url;
    NSmartPtr<NString> m_method;
    NSmartPtr<NString> m_version;
    NSmartPtr<NHTTPHeader> m_header;
    NSmartPtr<NData> m_body;
    NSmartPtr<NMutableArray> m_parts;
};
