#include "ZuShared/http/NHTTPResponse.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionaryIterator.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "NHTTPResponse"

NHTTPResponse::NHTTPResponse()
    : m_version(NSTR("HTTP/1.1"))
{
    NHTTPHeader::create(m_header);
    NMutableArray::create(m_setCookies);
    reasonPhrase(m_statusCode, m_reasonPhrase);
}

NHTTPResponse::~NHTTPResponse() = default;

void NHTTPResponse::create(NSmartPtr<NHTTPResponse>& out)
{
    out = NMakeObject<NHTTPResponse>();
}

void NHTTPResponse::createWithText(NString* text, NSmartPtr<NHTTPResponse>& out)
{
    createWithTextAndStatus(text, 200, out);
}

void NHTTPResponse::createWithTextAndStatus(NString* text, int32_t status, NSmartPtr<NHTTPResponse>& out)
{
    createWithStatus(status, nullptr, nullptr, nullptr, out);
    out->appendBodyText(text);
}

void NHTTPResponse::createWithStatus(int32_t status, NString* reasonPhrase, NString* version, NHTTPHeader* header,
    NSmartPtr<NHTTPResponse>& out)
{
    out = NMakeObject<NHTTPResponse>();
    out->m_statusCode = status;
    if (reasonPhrase)
        out->m_reasonPhrase = reasonPhrase;
    else
        NHTTPResponse::reasonPhrase(status, out->m_reasonPhrase);
    if (version)
        out->m_version = version;
    if (header) {
        NSmartPtr<NObject> copied;
        header->mutableCopy(copied);
        if (NHTTPHeader* own = NCast<NHTTPHeader>(copied))
            out->m_header = own;
    }
}

void NHTTPResponse::createWithData(NData* data, NString* contentType, int32_t status, NSmartPtr<NHTTPResponse>& out)
{
    createWithStatus(status, nullptr, nullptr, nullptr, out);
    out->m_header->setContentType(contentType);
    out->setBodyData(data);
}

void NHTTPResponse::createWithMessage(NHTTPMessage* message, NSmartPtr<NHTTPResponse>& out)
{
    out = nullptr;
    if (!message || message->isRequest())
        return;
    NSmartPtr<NString> phrase;
    NSmartPtr<NString> version;
    NSmartPtr<NHTTPHeader> header;
    message->reasonPhrase(phrase);
    message->version(version);
    message->header(header);
    createWithStatus(message->statusCode(), phrase, version, header, out);
    NSmartPtr<NArray> cookies;
    message->setCookieValues(cookies);
    if (cookies)
        out->m_setCookies->addObjectsFromArray(cookies);
}

void NHTTPResponse::reasonPhrase(int32_t status, NSmartPtr<NString>& out)
{
    struct Phrase {
        int32_t status;
        const char* text;
    };
    static const Phrase phrases[] = {
        { 101, "Switching Protocols" },
        { 200, "OK" },
        { 204, "No Content" },
        { 206, "Partial Content" },
        { 301, "Moved Permanently" },
        { 302, "Found" },
        { 307, "Temporary Redirect" },
        { 400, "Bad Request" },
        { 401, "Unauthorized" },
        { 403, "Forbidden" },
        { 404, "Not Found" },
        { 408, "Request Timeout" },
        { 411, "Length Required" },
        { 500, "Internal Server Error" },
        { 501, "Not Implemented" },
        { 502, "Bad Gateway" },
        { 503, "Service Unavailable" },
        { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" },
    };
    for (const Phrase& phrase : phrases) {
        if (phrase.status == status) {
            NString::withCString(phrase.text, out);
            return;
        }
    }
    NString::withCString("Unknown", out);
}

void NHTTPResponse::reasonPhrase(NSmartPtr<NString>& out) const
{
    out = m_reasonPhrase;
}

void NHTTPResponse::setStatusCode(int32_t status)
{
    m_statusCode = status;
}

void NHTTPResponse::version(NSmartPtr<NString>& out) const
{
    out = m_version;
}

void NHTTPResponse::setVersion(NString* version)
{
    m_version = version ? version : NSTR("HTTP/1.1");
}

void NHTTPResponse::header(NSmartPtr<NHTTPHeader>& out) const
{
    out = m_header;
}

void NHTTPResponse::setCookieValues(NSmartPtr<NArray>& out) const
{
    out = m_setCookies.get();
}

void NHTTPResponse::bodyData(NSmartPtr<NData>& out) const
{
    out = m_bodyData;
}

void NHTTPResponse::bodyText(NSmartPtr<NMutableString>& out) const
{
    out = m_bodyText;
}

void NHTTPResponse::setBodyData(NData* data)
{
    m_bodyData = data;
    m_bodyText = nullptr;
}

void NHTTPResponse::appendBodyText(NString* text)
{
    m_bodyData = nullptr;
    if (!m_bodyText)
        NMutableString::create(m_bodyText);
    m_bodyText->appendString(text);
}

void NHTTPResponse::buildMessage(NSmartPtr<NHTTPMessage>& out)
{
    NSmartPtr<NString> phrase;
    reasonPhrase(m_statusCode, phrase);
    NHTTPMessage::createResponse(m_statusCode, phrase, m_version, out);
    NSmartPtr<NHTTPHeader> header;
    out->header(header);
    NSmartPtr<NData> body = m_bodyData;
    if (!body && m_bodyText && m_bodyText->length())
        m_bodyText->dataUsingEncoding(m_textEncoding, body);
    if (body) {
        out->setBody(body);
        header->setContentLength(int64_t(body->length()));
    }
    // The caller's fields win, a Content-Length among them (a response to a
    // HEAD request states the length of a body it does not carry); a
    // computed field in another letter case goes, so no two spellings stay.
    NSmartPtr<NMutableDictionary> fields;
    m_header->fields(fields);
    NDictionaryIterator names(fields, NDictionaryWalk::Keys);
    NSmartPtr<NString> name;
    while (names.next(name)) {
        NSmartPtr<NString> value;
        fields->stringForKey(name, value);
        if (value)
            NHTTPMessage::replaceField(header, name, value);
    }
    out->setSetCookieValues(m_setCookies);
}

void NHTTPResponse::message(NSmartPtr<NData>& out)
{
    NSmartPtr<NHTTPMessage> built;
    buildMessage(built);
    built->serialize(out);
}

void NHTTPResponse::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NHTTPMessage> built;
    buildMessage(built);
    built->description(out);
}
