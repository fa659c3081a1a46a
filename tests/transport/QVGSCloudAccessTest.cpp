#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "tests/transport/QVGSTestGateway.h"
#include "transport/QVGSCloudAccess.h"

namespace {

class CloudRecorder : public NObject {
    N_CLASS(CloudRecorder, NObject)
public:
    void onResult(int32_t code, NString* token)
    {
        codes.push_back(code);
        tokens.push_back(token ? token->stdString() : std::string("<null>"));
    }
    std::vector<int32_t> codes;
    std::vector<std::string> tokens;
};

std::string cloudField(NDictionary* request, const char* outer, const char* inner)
{
    NSmartPtr<NDictionary> dictionary;
    request->getDictionary(NSTR("params"), dictionary);
    if (std::string(outer) == "headers")
        request->getDictionary(NSTR("headers"), dictionary);
    NSmartPtr<NString> key, value;
    NString::withUTF8String(inner, key);
    if (dictionary)
        dictionary->getString(key, value);
    return value ? value->stdString() : "<none>";
}

TEST(GatewayCloudAccess, JoinsPaths)
{
    const struct {
        const char* base;
        const char* url;
    } cases[] = { { "https://id.example", "https://id.example/api/2/idp/token/" },
        { "https://id.example/acc", "https://id.example/acc/api/2/idp/token/" },
        { "https://id.example/acc/?q=1", "https://id.example/acc/api/2/idp/token/" } };
    for (const auto& c : cases) {
        NSmartPtr<NString> text, out;
        NString::withUTF8String(c.base, text);
        NSmartPtr<NURL> base, url;
        NURL::withString(text, base);
        QVGSCloudAccess::requestURL(base, "/api/2/idp/token/", url);
        url->absoluteString(out);
        EXPECT_EQ(c.url, out->stdString()) << c.base;
    }
}

TEST(GatewayCloudAccess, TakesATokenOnlyFromAnAnswerThatHasOne)
{
    const struct {
        const char* body;
        const char* token; // null: no token
    } cases[] = {
        { R"({"access_token":"ACCESS"})", "ACCESS" },
        { R"({"access_token":"a b&c=1","other":2})", "a b&c=1" },
        // An empty token is none: it would go out as an empty assertion or
        // an empty bearer token.
        { R"({"access_token":""})", nullptr },
        { R"({"access_token":5})", nullptr },
        { R"({"token":"x"})", nullptr },
        { R"(["access_token"])", nullptr },
        { "not json", nullptr },
        { "", nullptr },
    };
    for (const auto& c : cases) {
        NSmartPtr<NMutableData> body;
        NMutableData::withBytes(c.body, std::strlen(c.body), body);
        NSmartPtr<NString> token;
        QVGSCloudAccess::tokenFromBody(body, token);
        if (!c.token) {
            EXPECT_FALSE(token) << c.body;
            continue;
        }
        ASSERT_TRUE(token) << c.body;
        EXPECT_EQ(c.token, token->stdString());
    }
}

TEST(GatewayCloudAccess, ObtainsTheAccessTokenInTwoSteps)
{
    gstest::Gateway gateway;
    ASSERT_TRUE(gateway.start());
    NSmartPtr<QVGSCloudAccess> access = NMakeObject<QVGSCloudAccess>(gateway.url("").get(), NSTR("id"), NSTR("pw"));
    NSmartPtr<CloudRecorder> recorder = NMakeObject<CloudRecorder>();
    access->resultListeners.add(recorder.get(), &CloudRecorder::onResult);
    access->start();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !recorder->codes.empty(); }, 5.0));
    EXPECT_EQ(std::vector<int32_t> { 0 }, recorder->codes);
    EXPECT_EQ(std::vector<std::string> { "ACCESS" }, recorder->tokens);
    auto first = gateway.requestsNamed("security-token");
    auto second = gateway.requestsNamed("access-token");
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ("/api/2/idp/token/", gstest::Gateway::field(first[0], "path"));
    EXPECT_EQ("grant_type=client_credentials", cloudField(first[0], "params", "form"));
    EXPECT_EQ("Basic aWQ6cHc=", cloudField(first[0], "headers", "Authorization"));
    EXPECT_EQ("/bc/idp/token", gstest::Gateway::field(second[0], "path"));
    // The security token goes out as it is, "&" and "=" included.
    EXPECT_EQ("assertion=sec&ret=1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer",
        cloudField(second[0], "params", "form"));
    EXPECT_EQ("<none>", cloudField(second[0], "headers", "Authorization"));
}

TEST(GatewayCloudAccess, MissingTokenFailsWithoutSecondRequest)
{
    gstest::Gateway gateway;
    ASSERT_TRUE(gateway.start());
    ASSERT_TRUE(gateway.queue("security-token", { "notoken" }));
    NSmartPtr<QVGSCloudAccess> access = NMakeObject<QVGSCloudAccess>(gateway.url("").get(), NSTR("id"), NSTR("pw"));
    NSmartPtr<CloudRecorder> recorder = NMakeObject<CloudRecorder>();
    access->resultListeners.add(recorder.get(), &CloudRecorder::onResult);
    access->start();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return !recorder->codes.empty(); }, 5.0));
    EXPECT_EQ(std::vector<int32_t> { -1 }, recorder->codes);
    EXPECT_EQ(std::vector<std::string> { "<null>" }, recorder->tokens);
    EXPECT_TRUE(gateway.requestsNamed("access-token").empty());

    // Cancelled during the first request: nothing is reported.
    NSmartPtr<CloudRecorder> silent = NMakeObject<CloudRecorder>();
    NSmartPtr<QVGSCloudAccess> cancelled =
        NMakeObject<QVGSCloudAccess>(gateway.url("").get(), NSTR("id"), NSTR("pw"));
    cancelled->resultListeners.add(silent.get(), &CloudRecorder::onResult);
    cancelled->start();
    cancelled->cancel();
    NMainRunLoop::shared()->runFor(0.3);
    EXPECT_TRUE(silent->codes.empty());
}

} // namespace
