#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

// Declarations only: the networking layer defines this class.

class NInputStream;
class NString;

// Result of a header line longer than 16384 bytes.
constexpr int32_t kNResultHTTPLineTooLong = -602;

// An HTTP message being parsed or built.
class NHTTPMessage : public NObject {
    N_CLASS(NHTTPMessage, NObject)
public:
    // A new, empty parser for one response.
    static void createResponseParser(NSmartPtr<NHTTPMessage>& out);
    // Reads the stream one byte at a time (each read waits with the stream's
    // time-out) until the status line, the fields and the blank line are in;
    // no byte of the body is read. The failing read's result, the parser's
    // failure (-602, -1), or 0 or more when the header is complete. Repeated
    // fields are joined with ", ".
    NResult readHeaderFrom(NInputStream* stream);
    int32_t statusCode();
    // The status line's first token, unchanged ("HTTP/1.1").
    void version(NSmartPtr<NString>& out);
    // The rest of the status line after the code.
    void reasonPhrase(NSmartPtr<NString>& out);
    void header(NSmartPtr<NHTTPHeader>& out);
};
