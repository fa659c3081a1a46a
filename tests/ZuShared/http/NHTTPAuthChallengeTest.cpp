// Challenges, credentials and their storage: the RFC 2617 example vector,
// MD5-sess, the nonce count in hex, opaque echoed, the RFC 7616 parameter
// syntax (quoted commas, "=" in values), Basic, and protection spaces.

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/coding/NMD5.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/http/NHTTPAuthChallenge.h"
#include "ZuShared/http/NHTTPConnectionGeneric.h"
#include "ZuShared/text/NString.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<NString> authT(const char* text)
{
    NSmartPtr<NString> out;
    if (text)
        NString::withCString(text, out);
    return out;
}

std::string authMd5(const std::string& text)
{
    NSmartPtr<NString> digest;
    NMD5::hexDigestOfString(authT(text.c_str()), false, digest);
    return digest->stdString();
}

std::string authParam(NDictionary* parameters, const char* name)
{
    NSmartPtr<NString> value;
    parameters->stringForKey(authT(name), value);
    return value ? value->stdString() : std::string("(none)");
}

NSmartPtr<NHTTPCredential> authCredential(const char* user, const char* password)
{
    NSmartPtr<NHTTPCredential> credential;
    NHTTPCredential::create(authT(user), authT(password), credential);
    return credential;
}

} // namespace

TEST(NHTTPDigestAuthChallenge, ReproducesTheRFC2617Example)
{
    NSmartPtr<NHTTPDigestAuthChallenge> challenge(new NHTTPDigestAuthChallenge(nullptr, authT("testrealm@host.com"),
        authT("auth,auth-int"), authT("dcd98b7102dd2f0e8b11d0f600bfb0c093"), nullptr));
    challenge->setOpaque(authT("5ccc069c403ebaf9f0171e9517f40e41"));
    challenge->setClientNonce(authT("0a4f113b"));
    NSmartPtr<NString> value;
    ASSERT_EQ(challenge->authorization(authT("GET"), authT("/dir/index.html"),
                  authCredential("Mufasa", "Circle Of Life"), value).m_code, 0);
    EXPECT_EQ(value->stdString(),
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "uri=\"/dir/index.html\", cnonce=\"0a4f113b\", nc=00000001, qop=auth, "
        "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

TEST(NHTTPDigestAuthChallenge, SessionAlgorithmCountAndRandomClientNonce)
{
    NSmartPtr<NHTTPDigestAuthChallenge> challenge(
        new NHTTPDigestAuthChallenge(nullptr, authT("r"), authT("auth"), authT("n=="), authT("MD5-SESS")));
    NSmartPtr<NHTTPCredential> credential = authCredential("u", "p");
    NSmartPtr<NString> value;
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(challenge->authorization(authT("POST"), authT("/x?y=1"), credential, value).m_code, 0);
    // The tenth count is 0000000a (hex), not 00000010.
    ASSERT_EQ(challenge->authorization(authT("POST"), authT("/x?y=1"), credential, value).m_code, 0);
    NSmartPtr<NMutableDictionary> parameters;
    NHTTPConnectionGeneric::parseChallenge(value, parameters);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(authParam(parameters, "nc"), "0000000a");
    EXPECT_EQ(authParam(parameters, "algorithm"), "MD5-SESS");
    std::string cnonce = authParam(parameters, "cnonce");
    EXPECT_EQ(cnonce.size(), 36u);
    std::string ha1 = authMd5(authMd5("u:r:p") + ":n==:" + cnonce);
    std::string expected = authMd5(ha1 + ":n==:0000000a:" + cnonce + ":auth:" + authMd5("POST:/x?y=1"));
    EXPECT_EQ(authParam(parameters, "response"), expected);
}

TEST(NHTTPDigestAuthChallenge, FailuresAndTheFormWithoutQop)
{
    NSmartPtr<NHTTPCredential> credential = authCredential("u", "p");
    NSmartPtr<NString> value;
    {
        NLogCapture log;
        NSmartPtr<NHTTPDigestAuthChallenge> sha(
            new NHTTPDigestAuthChallenge(nullptr, authT("r"), nullptr, authT("n"), authT("SHA-512-256")));
        EXPECT_EQ(sha->authorization(authT("GET"), authT("/"), credential, value).m_code, -1);
        EXPECT_TRUE(log.contains("not implemented hash algorithm \"SHA-512-256\"."));
    }
    {
        NLogCapture log;
        NSmartPtr<NHTTPDigestAuthChallenge> integrity(
            new NHTTPDigestAuthChallenge(nullptr, authT("r"), authT("auth-int"), authT("n"), nullptr));
        EXPECT_EQ(integrity->authorization(authT("GET"), authT("/"), credential, value).m_code, -1);
        EXPECT_TRUE(log.contains("ha2 for qop \"auth-int\" is not implemented."));
    }
    NSmartPtr<NHTTPDigestAuthChallenge> noNonce(
        new NHTTPDigestAuthChallenge(nullptr, authT("r"), nullptr, nullptr, nullptr));
    EXPECT_EQ(noNonce->authorization(authT("GET"), authT("/"), credential, value).m_code, -1);
    NSmartPtr<NHTTPDigestAuthChallenge> plain(
        new NHTTPDigestAuthChallenge(nullptr, authT("r"), nullptr, authT("n"), nullptr));
    EXPECT_EQ(plain->authorization(authT("GET"), authT("/"), authCredential("u", nullptr), value).m_code, -1);
    // RFC 2069: no cnonce, nc or qop at all.
    ASSERT_EQ(plain->authorization(authT("GET"), authT("/"), credential, value).m_code, 0);
    std::string text = value->stdString();
    EXPECT_EQ(text.find("qop"), std::string::npos) << text;
    EXPECT_EQ(text.find("cnonce"), std::string::npos) << text;
    std::string expected = authMd5(authMd5("u:r:p") + ":n:" + authMd5("GET:/"));
    EXPECT_NE(text.find("response=\"" + expected + "\""), std::string::npos) << text;
}

TEST(NHTTPAuthChallenge, ParsesTheParameterSyntax)
{
    NSmartPtr<NMutableDictionary> parameters;
    NHTTPConnectionGeneric::parseChallenge(authT("Digest realm=\"zu, test\", qop=\"auth,auth-int\", nonce=\"YWJj=\","
                                  " algorithm=MD5-sess,opaque=\"q\\\"x\", stale=FALSE"),
        parameters);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(authParam(parameters, "realm"), "zu, test");
    EXPECT_EQ(authParam(parameters, "qop"), "auth,auth-int");
    EXPECT_EQ(authParam(parameters, "nonce"), "YWJj=");
    EXPECT_EQ(authParam(parameters, "algorithm"), "MD5-sess");
    EXPECT_EQ(authParam(parameters, "opaque"), "q\"x");
    EXPECT_EQ(authParam(parameters, "stale"), "FALSE");
    NHTTPConnectionGeneric::parseChallenge(authT("Digest"), parameters);
    EXPECT_FALSE(parameters);
    NHTTPConnectionGeneric::parseChallenge(authT("Basic realm=\"x\""), parameters);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(authParam(parameters, "realm"), "x");
}

TEST(NHTTPBasicAuthChallenge, EncodesUserAndPassword)
{
    NSmartPtr<NHTTPBasicAuthChallenge> challenge(new NHTTPBasicAuthChallenge(nullptr));
    NSmartPtr<NString> value;
    ASSERT_EQ(challenge->authorization(authCredential("Aladdin", "open sesame"), value).m_code, 0);
    EXPECT_EQ(value->stdString(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(challenge->authorization(authCredential("Aladdin", nullptr), value).m_code, -1);
}

TEST(NHTTPCredentialStorage, StoresByProtectionSpace)
{
    auto space = [](const char* host) {
        return NSmartPtr<NHTTPProtectionSpace>(
            new NHTTPProtectionSpace(authT(host), 80, authT("http"), authT("/a"), authT("httpdigest")));
    };
    NSmartPtr<NHTTPProtectionSpace> lower = space("h.example"), same = space("h.example"), upper = space("H.example");
    EXPECT_TRUE(lower->isEqual(same));
    EXPECT_EQ(lower->hash(), same->hash());
    EXPECT_FALSE(lower->isEqual(upper));
    NSmartPtr<NHTTPCredentialStorage> storage;
    NHTTPCredentialStorage::create(storage);
    storage->setCredential(authCredential("u", "1"), lower);
    storage->setCredential(authCredential("u", "2"), same);
    storage->setCredential(authCredential("v", "3"), same);
    NSmartPtr<NDictionary> users;
    storage->credentialsFor(same, users);
    ASSERT_TRUE(users);
    EXPECT_EQ(users->count(), 2u);
    storage->credentialsFor(upper, users);
    EXPECT_FALSE(users);
    storage->removeCredentials(lower);
    storage->credentialsFor(same, users);
    EXPECT_FALSE(users);
    NSmartPtr<NString> description;
    lower->description(description);
    EXPECT_EQ(description->stdString(),
        "<NHTTPProtectionSpace host: h.example port: 80 proto: http realm: /a auth: httpdigest>");
}
