#pragma once

#include <cstdint>
#include <string>

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NData;
class NInputStream;
class NMutableArray;
class NMutableData;
class NMutableString;
class NString;

// The parser's results kNResultHTTPLineTooLong (-602) and
// kNResultHTTPContentLengthTooLarge (-603) are in NResult.h.

// The longest line the parser takes, line feed excluded.
constexpr uint64_t kNHTTPMaxLineBytes = 16384;
// The most bytes a whole header (start line and fields) may take, and the
// most field lines it may hold: a peer cannot make the parser store, or join
// repeated fields into, more than this.
constexpr uint64_t kNHTTPMaxHeaderBytes = 65536;
constexpr uint64_t kNHTTPMaxHeaderFields = 256;

enum class NHTTPMessageKind : uint8_t {
    IncomingRequest,  // a parser for a request, until it is complete
    IncomingResponse, // a parser for a response, until it is complete
    Request,          // a complete request (built, or parsed to the end)
    Response,         // a complete response (built, or parsed to the end)
};

// Where appendData stops.
enum class NHTTPParseStop : uint8_t {
    AtMessageEnd, // header and body
    AfterHeader,  // nothing beyond the blank line is taken
};

// One HTTP/1.1 message on the wire: a start line, a header and a body. A
// parser is fed the bytes of a connection as they arrive and takes exactly
// one message, leaving whatever follows it to the caller; a built message is
// filled and serialised. Bodies are framed by Content-Length only: a message
// without one ends with its header.
//
// Every line and the header as a whole are bounded, a line may hold no
// control character but a tab, a field name no blank, and conflicting
// Content-Length fields are refused, so nothing a peer sends can make the
// parser grow without limit or read a body two ways. A failure stays: the
// parser answers the same code from then on.
//
// Repeated fields are joined with ", " as HTTP allows, except "Set-Cookie",
// whose values may themselves hold commas (in their dates): the header keeps
// the first one and every value is kept in order apart (setCookieValues) and
// written back as a line of its own.
//
// No lock: one thread at a time uses a message.
class NHTTPMessage : public NObject {
    N_CLASS(NHTTPMessage, NObject)
public:
    explicit NHTTPMessage(NHTTPMessageKind kind);
    ~NHTTPMessage() override;

    // Complete messages with an empty header and no body, to fill and send.
    static void createRequest(NString* method, NString* target, NString* version, NSmartPtr<NHTTPMessage>& out);
    static void createResponse(int32_t statusCode, NString* reasonPhrase, NString* version,
        NSmartPtr<NHTTPMessage>& out);
    // Empty parsers.
    static void createRequestParser(NSmartPtr<NHTTPMessage>& out);
    static void createResponseParser(NSmartPtr<NHTTPMessage>& out);

    // Feeds received bytes; `taken` (when given) gets how many belong to this
    // message. 0; -1 for a complete message (taking nothing), a line that is
    // not ASCII or holds a control character, a start line without two
    // spaces, a field line without a colon or with a blank in its name, a
    // Content-Length that is no number or contradicts another; -602 for a
    // line over kNHTTPMaxLineBytes or a header over its limits; -603 for a
    // Content-Length of 2^32 or more. On a failure `taken` ends before the
    // failing line.
    NResult appendData(const void* bytes, uint64_t length, uint64_t* taken, NHTTPParseStop stop);
    bool isHeaderComplete() const;
    bool isComplete() const;
    // Ends the message where it stands (a parser turns into a complete message).
    void markComplete();
    // For a parser whose caller reads the body from the stream itself (the
    // HTTP client), so that no body is held in memory: Content-Length may
    // then be up to 2^63 - 1 instead of below 2^32.
    void setStreamedBody(bool streamed) { m_streamedBody = streamed; }
    // Body bytes still expected after the header; 0 before it and at the end.
    int64_t bodyRemaining() const { return m_bodyRemaining; }

    NHTTPMessageKind kind() const { return m_kind; }
    bool isRequest() const;

    void method(NSmartPtr<NString>& out) const;
    void target(NSmartPtr<NString>& out) const;
    void version(NSmartPtr<NString>& out) const;
    int32_t statusCode() const { return m_statusCode; }
    void reasonPhrase(NSmartPtr<NString>& out) const;
    // The message's own header and body (the body is null for a built
    // message until set).
    void header(NSmartPtr<NHTTPHeader>& out) const;
    void body(NSmartPtr<NMutableData>& out) const;
    // Every "Set-Cookie" value, in the order received; empty when none.
    void setCookieValues(NSmartPtr<NArray>& out) const;

    void setMethod(NString* method);
    void setTarget(NString* target);
    void setVersion(NString* version);
    void setStatusCode(int32_t statusCode);
    void setReasonPhrase(NString* reasonPhrase);
    // Stores a copy of the header.
    void setHeader(NHTTPHeader* header);
    // Stores a copy of the data; only on a complete message, and not for null.
    void setBody(NData* data);
    // The values written as separate "Set-Cookie" lines in place of the
    // header's own (a copy of the array is kept).
    void setSetCookieValues(NArray* values);

    // Start line, fields and blank line; null for a parser whose header is
    // not complete.
    void headerString(NSmartPtr<NMutableString>& out);
    // The header text as UTF-8, then the body.
    void serialize(NSmartPtr<NData>& out);
    // The header text with the values of credential and cookie fields
    // replaced, then the body's size; "NHTTPMessage" without a header. Goes
    // into log lines.
    void description(NSmartPtr<NString>& out) override;

    // Blocking reads for threads that may wait: the header one byte at a
    // time, so that nothing after it is taken from the stream (a tunnel's or
    // a websocket's first bytes stay there); readFrom then reads exactly the
    // body. Each read waits up to the stream's time-out. The first failing
    // read's or parse's code, else 0.
    NResult readHeaderFrom(NInputStream* stream);
    NResult readFrom(NInputStream* stream);

    // The data's mutable copy.
    static void mutableDataCopy(NData* data, NSmartPtr<NMutableData>& out);
    // Sets a field, first removing every field of the same name in another
    // letter case, so a message never carries two spellings of a framing
    // field with different values.
    static void replaceField(NHTTPHeader* header, NString* name, NString* value);
    // Whether a field's value is a secret that log lines must not show.
    static bool isSecretField(NString* name);

private:
    enum class ParseState : uint8_t {
        StartLine,
        HeaderLines,
        Body,
        Done,
    };

    NResult processLine();
    NResult processStartLine(const std::string& line);
    NResult processFieldLine(const std::string& line);
    NResult finishHeader();
    void takeBody(const uint8_t* bytes, uint64_t length, uint64_t* used);
    void complete();
    bool isParser() const;
    // The header text; with `redact`, secret values are replaced.
    bool appendHeaderText(std::string& text, bool redact);

    NHTTPMessageKind m_kind;
    ParseState m_parseState = ParseState::StartLine;
    int32_t m_failure = 0;
    int32_t m_statusCode = 0;
    NSmartPtr<NString> m_method;
    NSmartPtr<NString> m_target;
    NSmartPtr<NString> m_version;
    NSmartPtr<NString> m_reasonPhrase;
    NSmartPtr<NHTTPHeader> m_header;
    NSmartPtr<NMutableData> m_body;
    NSmartPtr<NMutableArray> m_setCookies;
    std::string m_line;
    uint64_t m_headerBytes = 0;
    uint64_t m_fieldCount = 0;
    int64_t m_bodyRemaining = 0;
    bool m_streamedBody = false;
};
