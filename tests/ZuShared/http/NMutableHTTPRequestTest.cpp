#include "ZuShared/http/NMutableHTTPRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NMIMENode.h"
#include "ZuShared/system/NURL.h"
#include "tests/ZuShared/http/HTTPWireTestSupport.h"

using namespace httptest;

namespace {

NSmartPtr<NMutableHTTPRequest> mutableRequestFor(const char* url)
{
    NSmartPtr<NURL> parsed;
    NURL::withString(str(url), parsed);
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(parsed, nullptr, nullptr, nullptr, nullptr, nullptr, request);
    return request;
}

uint64_t mutableRequestPartCount(NHTTPRequest* request)
{
    NSmartPtr<NMutableArray> parts;
    request->parts(parts);
    return parts ? parts->count() : 0;
}

const std::string kTwoPartBody = "--XyZ\r\n"
                                 "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
                                 "1\r\n"
                                 "--XyZ\r\n"
                                 "Content-Disposition: form-data; name=\"b\"\r\n\r\n"
                                 "2\r\n"
                                 "--XyZ--\r\n";

TEST(NMutableHTTPRequest, DefaultsAndSetters)
{
    NSmartPtr<NMutableHTTPRequest> request = mutableRequestFor("https://h/a");
    NSmartPtr<NString> value;
    request->method(value);
    EXPECT_EQ(text(value), "GET");
    request->version(value);
    EXPECT_EQ(text(value), "HTTP/1.1");
    NSmartPtr<NData> body;
    request->body(body);
    EXPECT_FALSE(body);
    EXPECT_EQ(mutableRequestPartCount(request), 0u);

    request->setMethod(NSTR("POST"));
    request->setVersion(NSTR("HTTP/1.0"));
    NSmartPtr<NURL> other;
    NURL::withString(NSTR("http://other:9/b"), other);
    request->setURL(other);
    request->method(value);
    EXPECT_EQ(text(value), "POST");
    request->version(value);
    EXPECT_EQ(text(value), "HTTP/1.0");
    NSmartPtr<NURL> url;
    request->url(url);
    EXPECT_EQ(url.get(), other.get());
    // Host keeps the value it got at creation.
    NSmartPtr<NHTTPHeader> header;
    request->header(header);
    EXPECT_EQ(field(header, "Host"), "h:443");

    NSmartPtr<NMutableHTTPRequest> copy;
    NMutableHTTPRequest::mutableCopyOf(request, copy);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), request.get());
    copy->method(value);
    EXPECT_EQ(text(value), "POST");
    NMutableHTTPRequest::mutableCopyOf(nullptr, copy);
    EXPECT_FALSE(copy);
}

TEST(NMutableHTTPRequest, BodyOfAMultipartFormBecomesParts)
{
    struct Case {
        const char* contentType;
        uint64_t parts;
    };
    const Case cases[] = {
        { "multipart/form-data; boundary=XyZ", 2 },
        { "multipart/form-data;boundary=XyZ", 2 },
        { "multipart/form-data; charset=utf-8; boundary=XyZ", 0 },
        { "Multipart/Form-Data; boundary=XyZ", 0 },
        { "multipart/form-data", 0 },
        { "multipart/form-data; boundary=Other", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        NSmartPtr<NMutableHTTPRequest> request = mutableRequestFor("http://h/form");
        NSmartPtr<NHTTPHeader> header;
        request->header(header);
        ASSERT_TRUE(header->setValue(NSTR("content-type"), str(c.contentType)).ok());
        request->setBody(dataOf(kTwoPartBody));
        EXPECT_EQ(mutableRequestPartCount(request), c.parts);
    }

    // Parts of an earlier form stay through a null or unparsable body.
    NSmartPtr<NMutableHTTPRequest> request = mutableRequestFor("http://h/form");
    NSmartPtr<NHTTPHeader> header;
    request->header(header);
    header->setContentType(NSTR("multipart/form-data; boundary=XyZ"));
    request->setBody(dataOf(kTwoPartBody));
    ASSERT_EQ(mutableRequestPartCount(request), 2u);
    request->setBody(nullptr);
    EXPECT_EQ(mutableRequestPartCount(request), 2u);
    request->setBody(dataOf("not a form"));
    EXPECT_EQ(mutableRequestPartCount(request), 2u);
    NSmartPtr<NData> body;
    request->body(body);
    EXPECT_EQ(bytes(body), "not a form");

    request->setParts(nullptr);
    EXPECT_EQ(mutableRequestPartCount(request), 0u);
    NSmartPtr<NMIMENode> part;
    NMIMENode::textPart(NSTR("c"), NSTR("3"), part);
    request->addPart(part);
    EXPECT_EQ(mutableRequestPartCount(request), 1u);
}

} // namespace
