#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/text/NStringEncoding.h"

class NArray;
class NData;
class NHTTPMessage;
class NMutableArray;
class NMutableString;
class NString;

// An HTTP response: status code, reason phrase, version, header and a body
// held as bytes or as text (setting one drops the other). The server builds
// and serialises one; the clients (HTTP, proxy, websocket, gateway) rebuild
// one from a parsed message. Every "Set-Cookie" value of a parsed response is
// kept apart, in order (setCookieValues). No lock: one thread at a time.
class NHTTPResponse : public NObject {
    N_CLASS(NHTTPResponse, NObject)
public:
    NHTTPResponse();
    ~NHTTPResponse() override;

    // Status 200, no body.
    static void create(NSmartPtr<NHTTPResponse>& out);
    // Status 200 with a body text.
    static void createWithText(NString* text, NSmartPtr<NHTTPResponse>& out);
    static void createWithTextAndStatus(NString* text, int32_t status, NSmartPtr<NHTTPResponse>& out);
    // The four values and no body; null arguments take the defaults (the
    // table's reason phrase, "HTTP/1.1", an empty header; a given header is
    // copied).
    static void createWithStatus(int32_t status, NString* reasonPhrase, NString* version, NHTTPHeader* header,
        NSmartPtr<NHTTPResponse>& out);
    // A body of bytes with its "Content-Type".
    static void createWithData(NData* data, NString* contentType, int32_t status, NSmartPtr<NHTTPResponse>& out);
    // The status, phrase, version, a copy of the header and the Set-Cookie
    // values of a parsed message, without its body; null for a null message
    // or a request.
    static void createWithMessage(NHTTPMessage* message, NSmartPtr<NHTTPResponse>& out);

    // The phrase that goes with a status code; "Unknown" for codes without one.
    static void reasonPhrase(int32_t status, NSmartPtr<NString>& out);
    // The phrase this response holds (the one received, or the table's).
    void reasonPhrase(NSmartPtr<NString>& out) const;

    int32_t statusCode() const { return m_statusCode; }
    void setStatusCode(int32_t status);
    void version(NSmartPtr<NString>& out) const;
    void setVersion(NString* version);
    void header(NSmartPtr<NHTTPHeader>& out) const;
    void setCookieValues(NSmartPtr<NArray>& out) const;
    void bodyData(NSmartPtr<NData>& out) const;
    void bodyText(NSmartPtr<NMutableString>& out) const;
    // Drops the body text.
    void setBodyData(NData* data);
    // Drops the body bytes; appends to the text (made on first use).
    void appendBodyText(NString* text);

    // The wire form: the status line with the table's phrase for the status,
    // the header (a Content-Length for the body unless the header has its
    // own), a blank line and the body.
    void message(NSmartPtr<NData>& out);
    // The wire form's header with credential and cookie values replaced, then
    // the body's size; for log lines.
    void description(NSmartPtr<NString>& out) override;

private:
    void buildMessage(NSmartPtr<NHTTPMessage>& out);

    int32_t m_statusCode = 200;
    NSmartPtr<NString> m_version;
    NSmartPtr<NString> m_reasonPhrase;
    NStringEncoding m_textEncoding = kNStringEncodingUTF8;
    NSmartPtr<NHTTPHeader> m_header;
    NSmartPtr<NMutableString> m_bodyText;
    NSmartPtr<NData> m_bodyData;
    NSmartPtr<NMutableArray> m_setCookies;
};
