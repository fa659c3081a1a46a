#pragma once

#include "ZuShared/http/NHTTPRequest.h"

class NMIMENode;

// The request that callers build and the HTTP client changes between
// attempts and redirects. Unlike the plain request, creating one always sets
// "Host" from the URL, also over a given header's own (a copy of the given
// header is taken first, so later changes never reach the caller's object).
// Later changes of the URL leave "Host" as it is: the client sets it for
// every exchange. No lock, as the plain request.
class NMutableHTTPRequest : public NHTTPRequest {
    N_CLASS(NMutableHTTPRequest, NHTTPRequest)
public:
    using NHTTPRequest::NHTTPRequest;

    // Every argument after the URL may be null (method "GET", version
    // "HTTP/1.1", an empty header).
    static void create(NURL* url, NString* method, NString* version, NHTTPHeader* header, NData* body, NArray* parts,
        NSmartPtr<NMutableHTTPRequest>& out);
    // The request's mutableCopy.
    static void mutableCopyOf(NHTTPRequest* request, NSmartPtr<NMutableHTTPRequest>& out);

    void setURL(NURL* url);
    void setMethod(NString* method);
    void setVersion(NString* version);
    // Replaces the body; a body whose Content-Type field says
    // "multipart/form-data" with a boundary parameter first is split into
    // parts, which replace the parts (the parts stay when it does not split,
    // or for a null body).
    void setBody(NData* body);
    void setParts(NArray* parts);
    void addPart(NMIMENode* part);
};
