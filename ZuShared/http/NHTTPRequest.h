#pragma once

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"

// Declarations only: the networking layer defines this class; the request
// builder derives from it.

class NData;
class NMutableArray;
class NString;
class NURL;

// An immutable HTTP request: URL, method, version, header, body (may be
// null) and multipart parts (may be null).
class NHTTPRequest : public NObject {
    N_CLASS(NHTTPRequest, NObject)
public:
    ~NHTTPRequest() override;
    // Method "GET" when null, version "HTTP/1.1", no header fields, no body.
    static void create(NURL* url, NString* method, NSmartPtr<NHTTPRequest>& out);

    void url(NSmartPtr<NURL>& out);
    void method(NSmartPtr<NString>& out);
    void version(NSmartPtr<NString>& out);
    void header(NSmartPtr<NHTTPHeader>& out);
    void body(NSmartPtr<NData>& out);
    // The wire form: request line (the absolute URL as target when
    // `absoluteForm`, the resource otherwise, host:port for CONNECT), header
    // lines, a blank line and the body; Content-Length and multipart bodies
    // filled in on a copy of the header, so the request is left unchanged.
    void message(bool absoluteForm, NSmartPtr<NData>& out);

    void copy(NSmartPtr<NObject>& out) override;        // an NHTTPRequest
    void mutableCopy(NSmartPtr<NObject>& out) override; // an NMutableHTTPRequest
};
