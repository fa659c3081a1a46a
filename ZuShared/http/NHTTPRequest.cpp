#include "ZuShared/http/NHTTPRequest.h"

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/http/NMIMENode.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "NHTTPRequest"

namespace {

void requestSetLength(NHTTPHeader* header, uint64_t length)
{
    NSmartPtr<NString> text;
    NString::withFormat(text, "%llu", static_cast<unsigned long long>(length));
    NHTTPMessage::replaceField(header, NSTR("Content-Length"), text);
}

// One "&"-separated piece of a query or form body into the parameters.
void requestAddPair(NString* component, NMutableDictionary* parameters)
{
    NRange equals = component->rangeOfString(NSTR("="));
    if (equals.location == NNotFound) {
        NSmartPtr<NString> key;
        NHTTPRequest::decodeFormComponent(component, key);
        if (!key)
            return;
        NSmartPtr<NNull> null;
        NNull::sharedInstance(null);
        parameters->setObjectForKey(null, key);
        return;
    }
    NSmartPtr<NString> keyText;
    NSmartPtr<NString> valueText;
    component->substringToIndex(equals.location, keyText);
    component->substringFromIndex(equals.location + 1, valueText);
    NSmartPtr<NString> key;
    NHTTPRequest::decodeFormComponent(keyText, key);
    if (!key)
        return;
    NSmartPtr<NString> value;
    NHTTPRequest::decodeFormComponent(valueText, value);
    // A value that does not decode leaves the name without one.
    parameters->setOrRemoveObjectForKey(value, key);
}

} // namespace

NHTTPRequest::NHTTPRequest(NURL* url, NString* method, NString* version, NHTTPHeader* header, NData* body,
    NArray* parts)
    : m_url(url)
    , m_method(method ? method : NSTR("GET"))
    , m_version(version ? version : NSTR("HTTP/1.1"))
    , m_body(body)
{
    if (header) {
        NSmartPtr<NObject> copied;
        header->mutableCopy(copied);
        m_header = NCast<NHTTPHeader>(copied);
    }
    if (!m_header) {
        NHTTPHeader::create(m_header);
        if (!header) {
            NSmartPtr<NString> host;
            hostFieldValue(url, host);
            // The URL parser has already refused hosts with line breaks.
            (void)m_header->setValue(NSTR("Host"), host);
        }
    }
    if (parts)
        NMutableArray::withArray(parts, m_parts);
}

NHTTPRequest::~NHTTPRequest() = default;

void NHTTPRequest::create(NURL* url, NString* method, NSmartPtr<NHTTPRequest>& out)
{
    out = NMakeObject<NHTTPRequest>(url, method, nullptr, nullptr, nullptr, nullptr);
}

void NHTTPRequest::hostFieldValue(NURL* url, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!url)
        return;
    NSmartPtr<NString> host;
    url->host(host);
    if (!host)
        return;
    NSmartPtr<NNumber> port;
    url->port(port);
    if (!port) {
        out = host;
        return;
    }
    NSmartPtr<NMutableString> text;
    NMutableString::withString(host, text);
    text->appendCFormat(":%lld", static_cast<long long>(port->int64Value()));
    out = text.get();
}

void NHTTPRequest::createWithMessage(NHTTPMessage* message, NSmartPtr<NHTTPRequest>& out)
{
    out = nullptr;
    if (!message || !message->isRequest())
        return;
    NSmartPtr<NString> target;
    message->target(target);
    if (!target)
        return;
    NSmartPtr<NHTTPHeader> header;
    message->header(header);
    NSmartPtr<NURL> url;
    if (target->hasPrefix(NSTR("http://")) || target->hasPrefix(NSTR("https://"))) {
        NURL::withString(target, url);
    } else {
        NSmartPtr<NString> host;
        header->value(NSTR("Host"), host);
        if (!host)
            return;
        NSmartPtr<NMutableString> text;
        NMutableString::withString(NSTR("http://"), text);
        text->appendString(host);
        text->appendString(target);
        NURL::withString(text, url);
    }
    if (!url)
        return;
    NSmartPtr<NString> method;
    NSmartPtr<NString> version;
    NSmartPtr<NMutableData> body;
    message->method(method);
    message->version(version);
    message->body(body);
    out = NMakeObject<NHTTPRequest>(url, method, version, header, body, nullptr);
}

void NHTTPRequest::url(NSmartPtr<NURL>& out) const
{
    out = m_url;
}

void NHTTPRequest::method(NSmartPtr<NString>& out) const
{
    out = m_method;
}

void NHTTPRequest::version(NSmartPtr<NString>& out) const
{
    out = m_version;
}

void NHTTPRequest::header(NSmartPtr<NHTTPHeader>& out) const
{
    out = m_header;
}

void NHTTPRequest::body(NSmartPtr<NData>& out) const
{
    out = m_body;
}

void NHTTPRequest::parts(NSmartPtr<NMutableArray>& out) const
{
    out = m_parts;
}

void NHTTPRequest::buildMessage(bool absoluteForm, NSmartPtr<NHTTPMessage>& out)
{
    NSmartPtr<NString> target;
    if (m_method && m_method->compareWithOptions(NSTR("CONNECT"), kNStringCaseInsensitive) == 0) {
        NSmartPtr<NString> host;
        NSmartPtr<NNumber> port;
        if (m_url) {
            m_url->host(host);
            m_url->port(port);
        }
        NSmartPtr<NMutableString> text;
        NMutableString::withString(host ? host.get() : NSTR(""), text);
        if (port)
            text->appendCFormat(":%lld", static_cast<long long>(port->int64Value()));
        target = text.get();
    } else if (m_url && absoluteForm) {
        m_url->absoluteString(target);
    } else if (m_url) {
        m_url->resourceString(target);
    }
    NHTTPMessage::createRequest(m_method, target, m_version, out);
    out->setHeader(m_header);
    NSmartPtr<NHTTPHeader> header;
    out->header(header);

    if (m_body) {
        out->setBody(m_body);
        int64_t preset = header->contentLength();
        if (preset >= 1 && uint64_t(preset) != m_body->length())
            NLog(kModule, this, 3, "mismatched content length %lld vs %llu", static_cast<long long>(preset),
                static_cast<unsigned long long>(m_body->length()));
        requestSetLength(header, m_body->length());
    }
    if (m_parts) {
        NSmartPtr<NString> boundary;
        NSmartPtr<NMutableData> form;
        NMIMENode::writeMultipart(m_parts, boundary, form);
        if (form) {
            out->setBody(form);
            NSmartPtr<NMutableString> type;
            NMutableString::withString(NSTR("multipart/form-data; boundary="), type);
            type->appendString(boundary);
            NHTTPMessage::replaceField(header, NSTR("Content-Type"), type);
            requestSetLength(header, form->length());
        }
    }
}

void NHTTPRequest::message(bool absoluteForm, NSmartPtr<NData>& out)
{
    NSmartPtr<NHTTPMessage> built;
    buildMessage(absoluteForm, built);
    built->serialize(out);
}

void NHTTPRequest::parameters(NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    NSmartPtr<NString> query;
    if (m_url)
        m_url->query(query);
    if (m_method && m_method->isEqual(NSTR("POST")) && !m_parts) {
        NSmartPtr<NString> text;
        if (m_body)
            NString::withData(m_body, kNStringEncodingUTF8, text);
        else
            NString::emptyString(text);
        NSmartPtr<NString> type;
        m_header->contentType(type);
        if (type && type->isEqual(NSTR("application/json"))) {
            NSmartPtr<NObject> parsed;
            if (text)
                NJSON::objectWithString(text, parsed);
            if (NDictionary* members = NCast<NDictionary>(parsed))
                out->addEntriesFromDictionary(members);
        } else if (text && text->length()) {
            if (query && query->length()) {
                NSmartPtr<NMutableString> joined;
                NMutableString::withString(query, joined);
                joined->appendUTF8String("&");
                joined->appendString(text);
                query = joined.get();
            } else {
                query = text;
            }
        }
    }
    if (query && query->length()) {
        NSmartPtr<NMutableArray> components;
        query->componentsSeparatedByString(NSTR("&"), components);
        for (uint64_t i = 0; components && i < components->count(); ++i)
            requestAddPair(NCast<NString>(components->objectAtIndexNoRetain(i)), out);
    }
    for (uint64_t i = 0; m_parts && i < m_parts->count(); ++i) {
        NMIMENode* part = NCast<NMIMENode>(m_parts->objectAtIndexNoRetain(i));
        if (!part)
            continue;
        NSmartPtr<NString> name;
        part->name(name);
        if (!name)
            continue;
        NSmartPtr<NString> filename;
        part->filename(filename);
        if (filename) {
            out->setObjectForKey(part, name);
            continue;
        }
        NSmartPtr<NData> data;
        NSmartPtr<NString> text;
        part->data(data);
        NString::withData(data, kNStringEncodingUTF8, text);
        out->setOrRemoveObjectForKey(text, name);
    }
}

void NHTTPRequest::decodeFormComponent(NString* text, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!text)
        return;
    const NChar* units = text->characters();
    uint64_t count = text->length();
    NSmartPtr<NMutableString> plain;
    NMutableString::create(plain);
    for (uint64_t i = 0; i < count; ++i) {
        NChar unit = units[i];
        if (unit == '+') {
            plain->appendCharacter(' ');
        } else if (unit == '%' && i + 2 < count) {
            plain->appendCharacter('%');
            for (int k = 1; k <= 2; ++k) {
                NChar digit = units[i + k];
                plain->appendCharacter(digit >= 'A' && digit <= 'Z' ? NChar(digit + ('a' - 'A')) : digit);
            }
            i += 2;
        } else {
            plain->appendCharacter(unit);
        }
    }
    plain->stringByReplacingPercentEscapes(out);
}

void NHTTPRequest::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NHTTPMessage> built;
    buildMessage(false, built);
    built->description(out);
}

void NHTTPRequest::copy(NSmartPtr<NObject>& out)
{
    out = NMakeObject<NHTTPRequest>(m_url, m_method, m_version, m_header, m_body, m_parts).get();
}

void NHTTPRequest::mutableCopy(NSmartPtr<NObject>& out)
{
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(m_url, m_method, m_version, m_header, m_body, m_parts, request);
    out = request.get();
}
