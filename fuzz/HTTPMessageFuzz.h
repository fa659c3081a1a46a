#pragma once

// The checks shared by the request and response parser targets. Arbitrary
// bytes are parsed once in one call and once in pieces whose sizes come from
// the input itself; both must end alike. A complete message must serialise
// into bytes that parse back into the same message.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/text/NString.h"

namespace httpfuzz {

// Names the failing check's line before it aborts.
inline void check(bool condition, int line = __builtin_LINE())
{
    if (condition)
        return;
    std::fprintf(stderr, "HTTPMessageFuzz.h:%d: check failed\n", line);
    std::abort();
}

inline std::string text(const NSmartPtr<NString>& string)
{
    return string ? string->stdString() : std::string("\x01null");
}

// Everything a parsed message holds, fields sorted.
inline std::string summary(NHTTPMessage* message)
{
    NSmartPtr<NString> value;
    std::string out = std::to_string(int(message->kind())) + "|" + std::to_string(message->statusCode());
    message->method(value);
    out += "|" + text(value);
    message->target(value);
    out += "|" + text(value);
    message->version(value);
    out += "|" + text(value);
    message->reasonPhrase(value);
    out += "|" + text(value);
    NSmartPtr<NHTTPHeader> header;
    message->header(header);
    NSmartPtr<NMutableDictionary> fields;
    header->fields(fields);
    std::vector<std::string> lines;
    NDictionaryIterator names(fields, NDictionaryWalk::Keys);
    NSmartPtr<NString> name;
    while (names.next(name)) {
        fields->stringForKey(name, value);
        lines.push_back(text(name) + ":" + text(value));
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines)
        out += "|" + line;
    NSmartPtr<NArray> cookies;
    message->setCookieValues(cookies);
    for (uint64_t i = 0; i < cookies->count(); ++i)
        out += "|cookie " + text(NCast<NString>(cookies->objectAtIndexNoRetain(i)));
    NSmartPtr<NMutableData> body;
    message->body(body);
    out += "|" + (body ? std::string(reinterpret_cast<const char*>(body->bytes()), size_t(body->length())) : "");
    return out;
}

inline NSmartPtr<NHTTPMessage> parser(bool request)
{
    NSmartPtr<NHTTPMessage> message;
    if (request)
        NHTTPMessage::createRequestParser(message);
    else
        NHTTPMessage::createResponseParser(message);
    return message;
}

inline void run(bool request, const uint8_t* data, size_t size)
{
    // Fuzzing writes no log lines: the logger keeps no outputs.
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;

    NSmartPtr<NHTTPMessage> whole = parser(request);
    uint64_t taken = 0;
    int32_t code = whole->appendData(data, size, &taken, NHTTPParseStop::AtMessageEnd).m_code;
    check(taken <= size);
    check(code == 0 || code == -1 || code == kNResultHTTPLineTooLong || code == kNResultHTTPContentLengthTooLarge);

    // In pieces, the header first with the stop after it.
    NSmartPtr<NHTTPMessage> pieces = parser(request);
    uint64_t position = 0;
    int32_t piecesCode = 0;
    size_t step = 0;
    while (position < size || step == 0) {
        uint64_t length = size ? 1 + data[(step * 7) % size] % 64 : 0;
        if (length > size - position)
            length = size - position;
        uint64_t used = 0;
        NHTTPParseStop stop = (step & 1) ? NHTTPParseStop::AfterHeader : NHTTPParseStop::AtMessageEnd;
        NResult result = pieces->appendData(data + position, length, &used, stop);
        ++step;
        if (result.failed()) {
            piecesCode = result.m_code;
            break;
        }
        check(used <= length);
        position += used;
        if (pieces->isComplete() || (used < length && stop == NHTTPParseStop::AtMessageEnd))
            break;
        if (!length)
            break;
    }
    if (!piecesCode && !pieces->isComplete() && pieces->isHeaderComplete()) {
        // The last piece may have stopped after the header.
        uint64_t used = 0;
        NResult result = pieces->appendData(data + position, size - position, &used, NHTTPParseStop::AtMessageEnd);
        piecesCode = result.m_code;
        position += used;
    }
    check(piecesCode == code);
    check(pieces->isComplete() == whole->isComplete());
    if (code)
        return;
    check(position == taken);
    if (!whole->isComplete())
        return;
    check(summary(whole) == summary(pieces));

    // The serialised message parses back into the same message.
    NSmartPtr<NData> wire;
    whole->serialize(wire);
    NSmartPtr<NHTTPMessage> again = parser(request);
    uint64_t againTaken = 0;
    int32_t againCode = again->appendData(wire->bytes(), wire->length(), &againTaken, NHTTPParseStop::AtMessageEnd).m_code;
    // Written lines gain a blank after the colon and a carriage return, so a
    // header near its limits may exceed them when written out.
    if (againCode == kNResultHTTPLineTooLong)
        return;
    check(againCode == 0 && again->isComplete() && againTaken == wire->length());
    if (summary(again) != summary(whole))
        std::fprintf(stderr, "parsed back: %s\nfirst parse: %s\n", summary(again).c_str(), summary(whole).c_str());
    check(summary(again) == summary(whole));
    NSmartPtr<NString> description;
    whole->description(description);
    check(description != nullptr);
}

} // namespace httpfuzz
