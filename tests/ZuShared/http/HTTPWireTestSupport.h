#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/text/NString.h"

// Helpers of the HTTP message tests: strings and bytes in and out, feeding a
// parser, and reading a header's fields as sorted "name: value" lines so a
// test can compare them whatever order the dictionary enumerates in.
namespace httptest {

inline NSmartPtr<NString> str(const char* text)
{
    NSmartPtr<NString> string;
    if (text)
        NString::withCString(text, string);
    return string;
}

inline NSmartPtr<NString> str(const std::string& text)
{
    return str(text.c_str());
}

inline std::string text(NString* string)
{
    return string ? string->stdString() : std::string("(null)");
}

template<typename T>
std::string text(const NSmartPtr<T>& string)
{
    return text(static_cast<NString*>(string.get()));
}

inline NSmartPtr<NData> dataOf(const std::string& bytes)
{
    NSmartPtr<NData> out;
    NData::withBytes(bytes.data(), bytes.size(), out);
    return out;
}

inline std::string bytes(NData* data)
{
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), size_t(data->length())) : "(null)";
}

inline std::string bytes(const NSmartPtr<NData>& data)
{
    return bytes(data.get());
}

inline std::vector<uint8_t> vec(const std::string& bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Feeds the whole text in one call; the code, and the count taken in `taken`.
inline int32_t feed(NHTTPMessage* message, const std::string& wire, uint64_t* taken = nullptr,
    NHTTPParseStop stop = NHTTPParseStop::AtMessageEnd)
{
    uint64_t count = UINT64_MAX;
    NResult result = message->appendData(wire.data(), wire.size(), &count, stop);
    if (taken)
        *taken = count;
    return result.m_code;
}

inline NSmartPtr<NHTTPMessage> responseParser()
{
    NSmartPtr<NHTTPMessage> parser;
    NHTTPMessage::createResponseParser(parser);
    return parser;
}

inline NSmartPtr<NHTTPMessage> requestParser()
{
    NSmartPtr<NHTTPMessage> parser;
    NHTTPMessage::createRequestParser(parser);
    return parser;
}

inline std::string field(NHTTPHeader* header, const char* name)
{
    NSmartPtr<NString> value;
    header->value(str(name), value);
    return text(value);
}

// "name: value" per field, sorted.
inline std::vector<std::string> fieldLines(NHTTPHeader* header)
{
    NSmartPtr<NMutableDictionary> fields;
    header->fields(fields);
    std::vector<std::string> lines;
    NDictionaryIterator names(fields, NDictionaryWalk::Keys);
    NSmartPtr<NString> name;
    while (names.next(name)) {
        NSmartPtr<NString> value;
        fields->stringForKey(name, value);
        lines.push_back(text(name) + ": " + text(value));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A serialised message split into its start line, its sorted field lines
// and its body, so that field order does not matter.
struct Wire {
    std::string startLine;
    std::vector<std::string> fields;
    std::string body;
    bool wellFormed = false;
};

inline Wire splitWire(const std::string& wire)
{
    Wire out;
    size_t end = wire.find("\r\n\r\n");
    if (end == std::string::npos)
        return out;
    out.body = wire.substr(end + 4);
    std::string head = wire.substr(0, end + 2);
    size_t position = 0;
    bool first = true;
    while (position < head.size()) {
        size_t lineEnd = head.find("\r\n", position);
        std::string line = head.substr(position, lineEnd - position);
        position = lineEnd + 2;
        if (first)
            out.startLine = line;
        else
            out.fields.push_back(line);
        first = false;
    }
    std::sort(out.fields.begin(), out.fields.end());
    out.wellFormed = true;
    return out;
}

} // namespace httptest
