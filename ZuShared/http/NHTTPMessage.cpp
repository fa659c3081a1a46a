#include "ZuShared/http/NHTTPMessage.h"

#include <cstring>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/stream/NInputStream.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/text/NUTF8.h"

#define kModule "NHTTPMessage"

namespace {

// The body is read in pieces of this size by readFrom.
constexpr uint64_t kMessageBodyReadStep = 65536;

bool messageIsBlank(char c)
{
    return c == ' ' || c == '\t';
}

void messageString(const std::string& bytes, size_t from, size_t to, NSmartPtr<NString>& out)
{
    // The line was checked to be ASCII before it is cut up.
    NString::withBytes(bytes.data() + from, to - from, kNStringEncodingASCII, out);
}

void messageAppendUTF8(std::string& text, NString* string)
{
    if (string)
        text += NUTF16ToUTF8Replacing(string->characters(), string->length());
}

// A Content-Length value: decimal digits, or a "-" and digits. 0 with the
// value, -1 for anything else, -603 for a negative value or one above the
// limit (also one too long for 64 bits).
int32_t messageParseContentLength(NString* text, uint64_t limit, int64_t* length)
{
    const NChar* units = text->characters();
    uint64_t count = text->length();
    uint64_t i = 0;
    bool negative = false;
    if (i < count && units[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == count)
        return kNResultFail;
    uint64_t value = 0;
    bool tooLarge = false;
    for (; i < count; ++i) {
        if (units[i] < '0' || units[i] > '9')
            return kNResultFail;
        if (!tooLarge) {
            uint64_t digit = uint64_t(units[i] - '0');
            tooLarge = value > (limit - digit) / 10;
            value = value * 10 + digit;
        }
    }
    if (tooLarge || (negative && value))
        return kNResultHTTPContentLengthTooLarge;
    *length = int64_t(value);
    return kNResultOK;
}

} // namespace

NHTTPMessage::NHTTPMessage(NHTTPMessageKind kind)
    : m_kind(kind)
{
    NHTTPHeader::create(m_header);
    NMutableArray::create(m_setCookies);
    if (isParser())
        NMutableData::create(m_body);
}

NHTTPMessage::~NHTTPMessage() = default;

void NHTTPMessage::createRequest(NString* method, NString* target, NString* version, NSmartPtr<NHTTPMessage>& out)
{
    out = NMakeObject<NHTTPMessage>(NHTTPMessageKind::Request);
    out->m_method = method;
    out->m_target = target;
    out->m_version = version;
    out->m_parseState = ParseState::Done;
}

void NHTTPMessage::createResponse(int32_t statusCode, NString* reasonPhrase, NString* version,
    NSmartPtr<NHTTPMessage>& out)
{
    out = NMakeObject<NHTTPMessage>(NHTTPMessageKind::Response);
    out->m_statusCode = statusCode;
    out->m_reasonPhrase = reasonPhrase;
    out->m_version = version;
    out->m_parseState = ParseState::Done;
}

void NHTTPMessage::createRequestParser(NSmartPtr<NHTTPMessage>& out)
{
    out = NMakeObject<NHTTPMessage>(NHTTPMessageKind::IncomingRequest);
}

void NHTTPMessage::createResponseParser(NSmartPtr<NHTTPMessage>& out)
{
    out = NMakeObject<NHTTPMessage>(NHTTPMessageKind::IncomingResponse);
}

bool NHTTPMessage::isParser() const
{
    return m_kind == NHTTPMessageKind::IncomingRequest || m_kind == NHTTPMessageKind::IncomingResponse;
}

bool NHTTPMessage::isRequest() const
{
    return m_kind == NHTTPMessageKind::IncomingRequest || m_kind == NHTTPMessageKind::Request;
}

bool NHTTPMessage::isHeaderComplete() const
{
    return m_parseState == ParseState::Body || m_parseState == ParseState::Done;
}

bool NHTTPMessage::isComplete() const
{
    return m_parseState == ParseState::Done;
}

void NHTTPMessage::markComplete()
{
    complete();
}

void NHTTPMessage::complete()
{
    m_parseState = ParseState::Done;
    m_bodyRemaining = 0;
    if (m_kind == NHTTPMessageKind::IncomingRequest)
        m_kind = NHTTPMessageKind::Request;
    else if (m_kind == NHTTPMessageKind::IncomingResponse)
        m_kind = NHTTPMessageKind::Response;
}

NResult NHTTPMessage::appendData(const void* bytes, uint64_t length, uint64_t* taken, NHTTPParseStop stop)
{
    if (!isParser())
        return NResult { kNResultFail };
    if (m_failure) {
        if (taken)
            *taken = 0;
        return NResult { m_failure };
    }
    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    uint64_t position = 0;
    int32_t code = kNResultOK;
    while ((m_parseState == ParseState::StartLine || m_parseState == ParseState::HeaderLines) && position < length) {
        const void* found = std::memchr(input + position, '\n', length - position);
        uint64_t end = found ? uint64_t(static_cast<const uint8_t*>(found) - input) : length;
        uint64_t lineLength = m_line.size() + (end - position);
        // Both limits hold whether or not the line's end has arrived yet.
        if (lineLength > kNHTTPMaxLineBytes || m_headerBytes + lineLength + (found ? 1 : 0) > kNHTTPMaxHeaderBytes) {
            code = kNResultHTTPLineTooLong;
            break;
        }
        m_line.append(reinterpret_cast<const char*>(input + position), size_t(end - position));
        if (!found) {
            position = length;
            break;
        }
        NResult processed = processLine();
        if (processed.failed()) {
            code = processed.m_code;
            break;
        }
        m_headerBytes += lineLength + 1;
        m_line.clear();
        position = end + 1;
    }
    if (code < 0) {
        m_failure = code;
        m_line.clear();
        if (taken)
            *taken = position;
        return NResult { code };
    }
    if (m_parseState == ParseState::Body && stop == NHTTPParseStop::AtMessageEnd) {
        uint64_t used = 0;
        takeBody(input + position, length - position, &used);
        position += used;
    }
    if (taken)
        *taken = position;
    return NResult { kNResultOK };
}

void NHTTPMessage::takeBody(const uint8_t* bytes, uint64_t length, uint64_t* used)
{
    uint64_t wanted = uint64_t(m_bodyRemaining);
    uint64_t count = length < wanted ? length : wanted;
    if (count)
        m_body->appendBytes(bytes, count);
    m_bodyRemaining -= int64_t(count);
    *used = count;
    if (!m_bodyRemaining)
        complete();
}

NResult NHTTPMessage::processLine()
{
    size_t end = m_line.size();
    while (end && (m_line[end - 1] == '\r' || m_line[end - 1] == '\n'))
        --end;
    m_line.resize(end);
    // A control character (a lone CR above all) would let two readers of the
    // same bytes disagree on where a field or the header ends.
    for (char c : m_line) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x7F || (byte < 0x20 && byte != '\t'))
            return NResult { kNResultFail };
    }
    if (m_parseState == ParseState::StartLine)
        return processStartLine(m_line);
    if (m_line.empty())
        return finishHeader();
    return processFieldLine(m_line);
}

NResult NHTTPMessage::processStartLine(const std::string& line)
{
    size_t first = line.find(' ');
    if (first == std::string::npos)
        return NResult { kNResultFail };
    size_t second = line.find(' ', first + 1);
    if (second == std::string::npos)
        return NResult { kNResultFail };
    if (m_kind == NHTTPMessageKind::IncomingResponse) {
        messageString(line, 0, first, m_version);
        int32_t status = 0;
        bool number = second > first + 1 && second - first - 1 <= 9;
        for (size_t i = first + 1; number && i < second; ++i) {
            if (line[i] < '0' || line[i] > '9')
                number = false;
            else
                status = status * 10 + (line[i] - '0');
        }
        m_statusCode = number ? status : 0;
        messageString(line, second + 1, line.size(), m_reasonPhrase);
    } else {
        messageString(line, 0, first, m_method);
        messageString(line, first + 1, second, m_target);
        messageString(line, second + 1, line.size(), m_version);
    }
    m_parseState = ParseState::HeaderLines;
    return NResult { kNResultOK };
}

NResult NHTTPMessage::processFieldLine(const std::string& line)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return NResult { kNResultFail };
    // "Name : value" or a folded continuation line: refused rather than read
    // under a name that another reader would not see.
    for (size_t i = 0; i < colon; ++i) {
        if (messageIsBlank(line[i]))
            return NResult { kNResultFail };
    }
    if (++m_fieldCount > kNHTTPMaxHeaderFields)
        return NResult { kNResultHTTPLineTooLong };
    size_t from = colon + 1;
    size_t to = line.size();
    while (from < to && messageIsBlank(line[from]))
        ++from;
    while (to > from && messageIsBlank(line[to - 1]))
        --to;
    NSmartPtr<NString> name;
    NSmartPtr<NString> value;
    messageString(line, 0, colon, name);
    messageString(line, from, to, value);
    if (name->compareWithOptions(NSTR("Set-Cookie"), kNStringCaseInsensitive) == 0) {
        // The header keeps the first value under the first spelling.
        m_setCookies->addObject(value);
        NSmartPtr<NString> existing;
        m_header->value(name, existing);
        if (!existing)
            return m_header->setValue(name, value);
        return NResult { kNResultOK };
    }
    // Empty elements of a repeated field are no values: joining them would
    // leave a dangling ", ".
    NSmartPtr<NMutableDictionary> fields;
    m_header->fields(fields);
    NSmartPtr<NString> existing;
    fields->stringForKey(name, existing);
    if (existing && !value->length())
        return NResult { kNResultOK };
    if (existing && !existing->length())
        return m_header->setValue(name, value);
    return m_header->addValue(name, value);
}

NResult NHTTPMessage::finishHeader()
{
    NSmartPtr<NMutableDictionary> fields;
    m_header->fields(fields);
    NDictionaryIterator keys(fields, NDictionaryWalk::Keys);
    NSmartPtr<NString> key;
    bool found = false;
    int64_t length = 0;
    // Every spelling of the field must state the same length.
    while (keys.next(key)) {
        if (key->compareWithOptions(NSTR("Content-Length"), kNStringCaseInsensitive) != 0)
            continue;
        NSmartPtr<NString> text;
        fields->stringForKey(key, text);
        int64_t value = 0;
        int32_t code = text ? messageParseContentLength(text, m_streamedBody ? uint64_t(INT64_MAX) : uint64_t(UINT32_MAX), &value) : kNResultFail;
        if (code < 0)
            return NResult { code };
        if (found && value != length)
            return NResult { kNResultFail };
        found = true;
        length = value;
    }
    if (!found) {
        complete();
        return NResult { kNResultOK };
    }
    m_bodyRemaining = length;
    m_parseState = ParseState::Body;
    return NResult { kNResultOK };
}

void NHTTPMessage::method(NSmartPtr<NString>& out) const
{
    out = m_method;
}

void NHTTPMessage::target(NSmartPtr<NString>& out) const
{
    out = m_target;
}

void NHTTPMessage::version(NSmartPtr<NString>& out) const
{
    out = m_version;
}

void NHTTPMessage::reasonPhrase(NSmartPtr<NString>& out) const
{
    out = m_reasonPhrase;
}

void NHTTPMessage::header(NSmartPtr<NHTTPHeader>& out) const
{
    out = m_header;
}

void NHTTPMessage::body(NSmartPtr<NMutableData>& out) const
{
    out = m_body;
}

void NHTTPMessage::setCookieValues(NSmartPtr<NArray>& out) const
{
    out = m_setCookies.get();
}

void NHTTPMessage::setMethod(NString* method)
{
    m_method = method;
}

void NHTTPMessage::setTarget(NString* target)
{
    m_target = target;
}

void NHTTPMessage::setVersion(NString* version)
{
    m_version = version;
}

void NHTTPMessage::setStatusCode(int32_t statusCode)
{
    m_statusCode = statusCode;
}

void NHTTPMessage::setReasonPhrase(NString* reasonPhrase)
{
    m_reasonPhrase = reasonPhrase;
}

void NHTTPMessage::setHeader(NHTTPHeader* header)
{
    if (!header) {
        NHTTPHeader::create(m_header);
        return;
    }
    NSmartPtr<NObject> copied;
    header->mutableCopy(copied);
    m_header = NCast<NHTTPHeader>(copied);
    if (!m_header)
        NHTTPHeader::create(m_header);
}

void NHTTPMessage::setBody(NData* data)
{
    if (!data || isParser())
        return;
    mutableDataCopy(data, m_body);
}

void NHTTPMessage::setSetCookieValues(NArray* values)
{
    NMutableArray::create(m_setCookies);
    if (values)
        m_setCookies->addObjectsFromArray(values);
}

bool NHTTPMessage::appendHeaderText(std::string& text, bool redact)
{
    if (isParser() && !isHeaderComplete())
        return false;
    if (m_kind == NHTTPMessageKind::IncomingResponse || m_kind == NHTTPMessageKind::Response) {
        messageAppendUTF8(text, m_version);
        text += ' ';
        text += std::to_string(m_statusCode);
        text += ' ';
        messageAppendUTF8(text, m_reasonPhrase);
    } else {
        messageAppendUTF8(text, m_method);
        text += ' ';
        messageAppendUTF8(text, m_target);
        text += ' ';
        messageAppendUTF8(text, m_version);
    }
    text += "\r\n";
    NSmartPtr<NMutableDictionary> fields;
    m_header->fields(fields);
    NDictionaryIterator keys(fields, NDictionaryWalk::Keys);
    NSmartPtr<NString> name;
    bool cookiesWritten = false;
    while (keys.next(name)) {
        bool secret = redact && isSecretField(name);
        bool cookie = m_setCookies->count() && name->compareWithOptions(NSTR("Set-Cookie"), kNStringCaseInsensitive) == 0;
        if (cookie) {
            // Each cookie on a line of its own, under the first spelling met.
            if (cookiesWritten)
                continue;
            cookiesWritten = true;
            for (uint64_t i = 0; i < m_setCookies->count(); ++i) {
                messageAppendUTF8(text, name);
                text += ": ";
                if (secret)
                    text += "<redacted>";
                else
                    messageAppendUTF8(text, NCast<NString>(m_setCookies->objectAtIndexNoRetain(i)));
                text += "\r\n";
            }
            continue;
        }
        NSmartPtr<NString> value;
        fields->stringForKey(name, value);
        messageAppendUTF8(text, name);
        text += ": ";
        if (secret)
            text += "<redacted>";
        else
            messageAppendUTF8(text, value);
        text += "\r\n";
    }
    text += "\r\n";
    return true;
}

void NHTTPMessage::headerString(NSmartPtr<NMutableString>& out)
{
    out = nullptr;
    std::string text;
    if (!appendHeaderText(text, false))
        return;
    NMutableString::create(out);
    out->appendUTF8Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void NHTTPMessage::serialize(NSmartPtr<NData>& out)
{
    std::string text;
    (void)appendHeaderText(text, false);
    NSmartPtr<NMutableData> data;
    NMutableData::withCapacity(text.size() + (m_body ? m_body->length() : 0), data);
    data->appendBytes(text.data(), text.size());
    if (m_body && m_body->length())
        data->appendData(m_body);
    out = data.get();
}

void NHTTPMessage::description(NSmartPtr<NString>& out)
{
    std::string text;
    if (!appendHeaderText(text, true)) {
        NString::withCString("NHTTPMessage", out);
        return;
    }
    if (m_body && m_body->length())
        text += "<" + std::to_string(m_body->length()) + " body bytes>";
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, out);
}

bool NHTTPMessage::isSecretField(NString* name)
{
    static NString* const secrets[] = { NSTR("Authorization"), NSTR("Proxy-Authorization"), NSTR("Cookie"),
        NSTR("Set-Cookie") };
    for (NString* secret : secrets) {
        if (name && name->compareWithOptions(secret, kNStringCaseInsensitive) == 0)
            return true;
    }
    return false;
}

void NHTTPMessage::replaceField(NHTTPHeader* header, NString* name, NString* value)
{
    NSmartPtr<NMutableDictionary> fields;
    header->fields(fields);
    NSmartPtr<NMutableArray> keys;
    fields->allKeys(keys);
    for (uint64_t i = 0; i < keys->count(); ++i) {
        NString* key = NCast<NString>(keys->objectAtIndexNoRetain(i));
        if (key && !key->isEqual(name) && key->compareWithOptions(name, kNStringCaseInsensitive) == 0)
            (void)header->setValue(key, nullptr); // removing never fails
    }
    NResult result = header->setValue(name, value);
    if (result.failed())
        NLog(kModule, header, 1, "field %N refused", name);
}

void NHTTPMessage::mutableDataCopy(NData* data, NSmartPtr<NMutableData>& out)
{
    out = nullptr;
    if (!data)
        return;
    NSmartPtr<NObject> copied;
    data->mutableCopy(copied);
    out = NCast<NMutableData>(copied);
}

NResult NHTTPMessage::readHeaderFrom(NInputStream* stream)
{
    if (!stream)
        return NResult { kNResultFail };
    while (!isHeaderComplete()) {
        uint8_t byte = 0;
        uint64_t got = 0;
        NResult read = stream->readFully(&byte, 1, &got);
        if (read.failed())
            return read;
        NResult parsed = appendData(&byte, 1, nullptr, NHTTPParseStop::AfterHeader);
        if (parsed.failed())
            return parsed;
    }
    return NResult { kNResultOK };
}

NResult NHTTPMessage::readFrom(NInputStream* stream)
{
    NResult header = readHeaderFrom(stream);
    if (header.failed())
        return header;
    if (isComplete())
        return NResult { kNResultOK };
    // A zero length completes here.
    NResult parsed = appendData(nullptr, 0, nullptr, NHTTPParseStop::AtMessageEnd);
    if (parsed.failed())
        return parsed;
    // The header said how long the body is: read exactly that, in pieces, so
    // nothing after the message leaves the stream.
    NSmartPtr<NMutableData> piece;
    NMutableData::withLength(kMessageBodyReadStep, piece);
    while (!isComplete()) {
        uint64_t want = uint64_t(m_bodyRemaining) < kMessageBodyReadStep ? uint64_t(m_bodyRemaining) : kMessageBodyReadStep;
        uint64_t got = 0;
        NResult read = stream->readFully(piece->mutableBytes(), want, &got);
        if (read.failed())
            return read;
        parsed = appendData(piece->bytes(), want, nullptr, NHTTPParseStop::AtMessageEnd);
        if (parsed.failed())
            return parsed;
    }
    return NResult { kNResultOK };
}
