#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"

// Declarations only: the networking layer defines this class.

class NData;
class NString;

// An HTTP response to send.
class NHTTPResponse : public NObject {
    N_CLASS(NHTTPResponse, NObject)
public:
    // The four values and no body; null arguments take the defaults (the
    // table's reason phrase, "HTTP/1.1", an empty header).
    static void createWithStatus(int32_t status, NString* reasonPhrase, NString* version, NHTTPHeader* header, NSmartPtr<NHTTPResponse>& out);
    // A status with a body text.
    static void createWithTextAndStatus(NString* text, int32_t status, NSmartPtr<NHTTPResponse>& out);
    int32_t statusCode();
    void header(NSmartPtr<NHTTPHeader>& out);
    // The response as one buffer: status line, fields, a Content-Length for
    // the body when there is one, an empty line and the body.
    void message(NSmartPtr<NData>& out);
};
