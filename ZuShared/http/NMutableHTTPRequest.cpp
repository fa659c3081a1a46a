#include "ZuShared/http/NMutableHTTPRequest.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NMIMENode.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "NMutableHTTPRequest"

void NMutableHTTPRequest::create(NURL* url, NString* method, NString* version, NHTTPHeader* header, NData* body,
    NArray* parts, NSmartPtr<NMutableHTTPRequest>& out)
{
    NSmartPtr<NHTTPHeader> empty;
    if (!header)
        NHTTPHeader::create(empty);
    out = NMakeObject<NMutableHTTPRequest>(url, method, version, header ? header : empty.get(), body, parts);
    NSmartPtr<NString> host;
    hostFieldValue(url, host);
    // The URL parser has already refused hosts with line breaks.
    if (host)
        (void)out->m_header->setValue(NSTR("Host"), host);
}

void NMutableHTTPRequest::mutableCopyOf(NHTTPRequest* request, NSmartPtr<NMutableHTTPRequest>& out)
{
    out = nullptr;
    if (!request)
        return;
    NSmartPtr<NObject> copied;
    request->mutableCopy(copied);
    out = NCast<NMutableHTTPRequest>(copied);
}

void NMutableHTTPRequest::setURL(NURL* url)
{
    m_url = url;
}

void NMutableHTTPRequest::setMethod(NString* method)
{
    m_method = method;
}

void NMutableHTTPRequest::setVersion(NString* version)
{
    m_version = version;
}

void NMutableHTTPRequest::setBody(NData* body)
{
    m_body = body;
    if (!body)
        return;
    NSmartPtr<NString> type;
    m_header->value(NSTR("Content-Type"), type);
    if (!type)
        return;
    NRange semicolon = type->rangeOfString(NSTR(";"));
    if (semicolon.location == NNotFound)
        return;
    NSmartPtr<NString> media;
    NSmartPtr<NString> rest;
    type->substringToIndex(semicolon.location, media);
    type->substringFromIndex(semicolon.location + 1, rest);
    NSmartPtr<NMutableString> parameters;
    rest->stringByTrimmingWhitespace(parameters);
    if (!media->isEqual(NSTR("multipart/form-data")) || parameters->length() < 9)
        return;
    NSmartPtr<NString> name;
    parameters->substringToIndex(8, name);
    if (!name->isEqual(NSTR("boundary")))
        return;
    NSmartPtr<NString> boundary;
    parameters->substringFromIndex(9, boundary);
    NSmartPtr<NMutableArray> parsed;
    NMIMENode::parseMultipart(body, boundary, parsed);
    if (parsed)
        m_parts = parsed;
}

void NMutableHTTPRequest::setParts(NArray* parts)
{
    m_parts = nullptr;
    if (parts)
        NMutableArray::withArray(parts, m_parts);
}

void NMutableHTTPRequest::addPart(NMIMENode* part)
{
    if (!part)
        return;
    if (!m_parts)
        NMutableArray::create(m_parts);
    m_parts->addObject(part);
}
