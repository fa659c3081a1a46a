// The stream bridge under OpenSSL, the library helper's count, the client and
// server contexts made from the TLS flags, and the certificate queries and
// the self-signed PKCS#12 bundle, checked against the openssl command.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLBIO.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLCertificate.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLContext.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLHelper.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/NScriptedInputStream.h"
#include "tests/support/NTestRealServers.h"

namespace {

struct BIOFixture {
    BIOFixture()
    {
        input = NMakeObject<NScriptedInputStream>();
        NMutableData::create(written);
        NDataOutputStream::withData(written, output);
        bridge = NMakeObject<NOpenSSLBIO>(input, output);
        bio = bridge->createBIO();
    }
    ~BIOFixture() { BIO_free(bio); }

    NSmartPtr<NScriptedInputStream> input;
    NSmartPtr<NMutableData> written;
    NSmartPtr<NDataOutputStream> output;
    NSmartPtr<NOpenSSLBIO> bridge;
    BIO* bio = nullptr;
};

TEST(NOpenSSLBIO, NonBlockingReadOfNothingAsksToRetry)
{
    BIOFixture f;
    char buffer[16];
    EXPECT_EQ(BIO_read(f.bio, buffer, sizeof buffer), -1);
    EXPECT_TRUE(BIO_should_retry(f.bio));
    EXPECT_TRUE(BIO_should_read(f.bio));
    EXPECT_EQ(f.bridge->lastError(), kNResultSocketEmpty);
}

TEST(NOpenSSLBIO, EndOfStreamInBothModes)
{
    BIOFixture f;
    char buffer[16];
    f.input->feed("abc", 3);
    f.input->end();
    // Blocking: the bytes before the end, then a failure with -103.
    f.bridge->setBlockingRead(true);
    EXPECT_EQ(BIO_read(f.bio, buffer, 8), 3);
    EXPECT_EQ(BIO_read(f.bio, buffer, 8), -1);
    EXPECT_FALSE(BIO_should_retry(f.bio));
    EXPECT_EQ(f.bridge->lastError(), kNResultEOF);
    // Non-blocking: 0, which OpenSSL takes as the end of the input.
    f.bridge->setBlockingRead(false);
    EXPECT_EQ(BIO_read(f.bio, buffer, 8), 0);
}

// An output stream that takes nothing now.
class BIOBlockedOutput : public NOutputStream {
    N_CLASS(BIOBlockedOutput, NOutputStream)
public:
    NResult write(const void*, uint64_t) override { return NResult { kNResultSocketInProgress }; }
};

TEST(NOpenSSLBIO, WriteThatWouldBlockAsksToRetryTheWrite)
{
    NSmartPtr<NScriptedInputStream> input = NMakeObject<NScriptedInputStream>();
    NSmartPtr<BIOBlockedOutput> output = NMakeObject<BIOBlockedOutput>();
    NSmartPtr<NOpenSSLBIO> bridge = NMakeObject<NOpenSSLBIO>(input, output);
    bridge->setBlockingWrite(true);
    BIO* bio = bridge->createBIO();
    EXPECT_EQ(BIO_write(bio, "abc", 3), -1);
    EXPECT_TRUE(BIO_should_retry(bio));
    EXPECT_TRUE(BIO_should_write(bio));
    EXPECT_FALSE(BIO_should_read(bio));
    EXPECT_EQ(bridge->lastError(), kNResultSocketInProgress);
    BIO_free(bio);
}

TEST(NOpenSSLBIO, ControlAnswersFlushOnly)
{
    BIOFixture f;
    EXPECT_EQ(BIO_flush(f.bio), 1);
    EXPECT_EQ(BIO_pending(f.bio), 0);
    EXPECT_EQ(BIO_ctrl(f.bio, BIO_CTRL_EOF, 0, nullptr), 0);
    EXPECT_EQ(BIO_gets(f.bio, nullptr, 0), -1);
}

TEST(NOpenSSLBIO, ClientHelloGoesThroughAStreamWithoutAsynchronousWriter)
{
    // A non-blocking session over a memory stream: the hello is written
    // (blocking, as the stream offers nothing else), then the session waits.
    BIOFixture f;
    NSmartPtr<NOpenSSLContext> context = NMakeObject<NOpenSSLContext>();
    ASSERT_EQ(context->initClient(0).m_code, 0);
    SSL* ssl = SSL_new(context->sslContext());
    SSL_set_bio(ssl, f.bio, f.bio);
    f.bio = nullptr; // the session owns it now
    int answer = SSL_connect(ssl);
    EXPECT_EQ(SSL_get_error(ssl, answer), SSL_ERROR_WANT_READ);
    ASSERT_GT(f.written->length(), 5u);
    EXPECT_EQ(f.written->bytes()[0], 0x16); // a handshake record
    SSL_free(ssl);
}

TEST(NOpenSSLHelper, ContextsCountTheirHelpers)
{
    int32_t before = NOpenSSLHelper::liveCount();
    {
        NSmartPtr<NOpenSSLContext> first = NMakeObject<NOpenSSLContext>();
        NSmartPtr<NOpenSSLContext> second = NMakeObject<NOpenSSLContext>();
        EXPECT_EQ(NOpenSSLHelper::liveCount(), before + 2);
    }
    EXPECT_EQ(NOpenSSLHelper::liveCount(), before);
}

bool contextAllCiphersAnonymous(SSL_CTX* context)
{
    SSL* ssl = SSL_new(context);
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
    bool anonymous = sk_SSL_CIPHER_num(ciphers) > 0;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
        anonymous = anonymous && (name.find("ADH") != std::string::npos || name.find("AECDH") != std::string::npos);
    }
    sk_SSL_CIPHER_free(ciphers);
    SSL_free(ssl);
    return anonymous;
}

TEST(NOpenSSLContext, ClientOptionsFollowTheFlags)
{
    struct Case {
        uint32_t flags;
        uint64_t set;
        uint64_t clear;
        bool anonymousOnly;
    };
    const Case cases[] = {
        { 0x1, SSL_OP_NO_TLSv1_3 | SSL_OP_LEGACY_SERVER_CONNECT, 0, true },
        { 0x21, SSL_OP_LEGACY_SERVER_CONNECT, SSL_OP_NO_TLSv1_3, false },
        { 0xE00, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_TLSv1_3, false },
        { 0x0A, SSL_OP_NO_COMPRESSION | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, SSL_OP_NO_TLSv1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        NSmartPtr<NOpenSSLContext> context = NMakeObject<NOpenSSLContext>();
        ASSERT_EQ(context->initClient(c.flags).m_code, 0);
        uint64_t options = SSL_CTX_get_options(context->sslContext());
        EXPECT_EQ(options & c.set, c.set);
        EXPECT_EQ(options & c.clear, 0u);
        EXPECT_EQ(contextAllCiphersAnonymous(context->sslContext()), c.anonymousOnly);
        EXPECT_EQ(SSL_CTX_get_verify_mode(context->sslContext()), SSL_VERIFY_NONE);
    }
}

TEST(NOpenSSLContext, ClientStoreHoldsTheEmbeddedRootOnly)
{
    NSmartPtr<NOpenSSLContext> context = NMakeObject<NOpenSSLContext>();
    ASSERT_EQ(context->initClient(0xE00).m_code, 0);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context->sslContext()));
    ASSERT_EQ(sk_X509_OBJECT_num(objects), 1);
    X509* root = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, 0));
    NSmartPtr<NOpenSSLCertificate> certificate;
    NOpenSSLCertificate::withX509(root, certificate);
    NSmartPtr<NString> name;
    certificate->subjectName(name);
    EXPECT_EQ(nettest::text(name), "C = US, O = Internet Security Research Group, CN = ISRG Root X1");
}

class NOpenSSLCertificateFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_files = new tlspeer::Certificates(); }
    static void TearDownTestSuite()
    {
        delete s_files;
        s_files = nullptr;
    }
    void SetUp() override
    {
        if (!s_files->ready())
            ZU_REAL_SERVER_MISSING("the openssl command could not make the test certificates");
    }
    static NSmartPtr<NOpenSSLCertificate> load(const std::string& name)
    {
        NSmartPtr<NOpenSSLCertificate> certificate;
        NOpenSSLCertificate::withPEMData(s_files->data(name), certificate);
        return certificate;
    }
    static tlspeer::Certificates* s_files;
};
tlspeer::Certificates* NOpenSSLCertificateFiles::s_files = nullptr;

TEST_F(NOpenSSLCertificateFiles, QueriesMatchTheOpensslCommand)
{
    NSmartPtr<NOpenSSLCertificate> leaf = load("leaf.pem");
    ASSERT_TRUE(leaf);
    NSmartPtr<NString> subject, common, issuer, issuerCommon, fingerprint;
    leaf->subjectName(subject);
    leaf->commonName(common);
    leaf->issuerName(issuer);
    leaf->issuerCommonName(issuerCommon);
    leaf->fingerprint(fingerprint);
    EXPECT_EQ(nettest::text(subject), "CN = localhost");
    EXPECT_EQ(nettest::text(common), "localhost");
    EXPECT_EQ(nettest::text(issuer), "CN = Zu Test CA");
    EXPECT_EQ(nettest::text(issuerCommon), "Zu Test CA");

    std::string expected = tlspeer::run("openssl x509 -noout -fingerprint -sha1 -in '" + s_files->path("leaf.pem") + "'");
    expected = expected.substr(expected.find('=') + 1);
    expected.erase(expected.find_last_not_of("\n") + 1);
    std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_EQ(nettest::text(fingerprint), expected);
    EXPECT_EQ(nettest::text(fingerprint).size(), 59u);

    // Only the DNS names; the IP address is left out.
    NSmartPtr<NArray> names;
    leaf->subjectAltNames(names);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->count(), 1u);
    EXPECT_EQ(nettest::text(NCast<NString>(names->objectAtIndexNoRetain(0))), "localhost");

    NSmartPtr<NData> der, key;
    leaf->derData(der);
    leaf->publicKey(key);
    ASSERT_TRUE(der && key);
    std::string expectedDER = tlspeer::run("openssl x509 -outform DER -in '" + s_files->path("leaf.pem") + "'");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(der->bytes()), der->length()), expectedDER);
    std::string expectedKey = tlspeer::run("openssl x509 -noout -pubkey -in '" + s_files->path("leaf.pem")
        + "' | openssl rsa -pubin -RSAPublicKey_out -outform DER 2>/dev/null");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->bytes()), key->length()), expectedKey);
}

TEST_F(NOpenSSLCertificateFiles, AlternativeNamesWithoutDNSNamesAnswerNull)
{
    NSmartPtr<NArray> names;
    load("ip.pem")->subjectAltNames(names);
    EXPECT_FALSE(names);
    load("self.pem")->subjectAltNames(names);
    EXPECT_FALSE(names);
}

TEST_F(NOpenSSLCertificateFiles, PEMWithoutCertificateGivesNothing)
{
    NSmartPtr<NOpenSSLCertificate> none;
    NOpenSSLCertificate::withPEMData(s_files->data("leaf.key"), none);
    EXPECT_FALSE(none);
    NOpenSSLCertificate::withPEMData(tlspeer::dataOf("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), none);
    EXPECT_FALSE(none);
}

TEST_F(NOpenSSLCertificateFiles, ServerChainOfThreeLoadsAndTrailingTextIsIgnored)
{
    std::string chain = s_files->text("deep.pem") + s_files->text("mid.pem") + s_files->text("ca.pem") + "trailing words\n";
    NSmartPtr<NOpenSSLContext> context = NMakeObject<NOpenSSLContext>();
    ASSERT_EQ(context->initServer(0, tlspeer::dataOf(chain), s_files->data("deep.key")).m_code, 0);
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get0_chain_certs(context->sslContext(), &extra);
    EXPECT_EQ(sk_X509_num(extra), 2);
    EXPECT_TRUE(SSL_CTX_get0_certificate(context->sslContext()));
    EXPECT_EQ(SSL_CTX_get_options(context->sslContext()) & SSL_OP_NO_COMPRESSION, uint64_t(SSL_OP_NO_COMPRESSION));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(NOpenSSLCertificateFiles, ServerKeyThatDoesNotParseFails)
{
    NSmartPtr<NOpenSSLContext> context = NMakeObject<NOpenSSLContext>();
    EXPECT_EQ(context->initServer(0, s_files->data("leaf.pem"), tlspeer::dataOf("not a key")).m_code, -1);
    EXPECT_EQ(context->initServer(0, s_files->data("leaf.pem"), s_files->data("leaf.pem")).m_code, -1);
}

TEST_F(NOpenSSLCertificateFiles, SelfSignedBundleOpensWithTheOpensslCommand)
{
    NSmartPtr<NMutableData> bundle;
    ASSERT_EQ(NOpenSSLCertificate::createSelfSignedPKCS12(bundle, "bundle.example").m_code, 0);
    ASSERT_TRUE(bundle);
    std::string path = s_files->path("bundle.p12");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bundle->bytes()), std::streamsize(bundle->length()));
    std::string pass = std::string(" -passin pass:") + NOpenSSLCertificate::kPKCS12Password;
    std::string subject = tlspeer::run("openssl pkcs12 -in '" + path + "'" + pass
        + " -nokeys -clcerts 2>/dev/null | openssl x509 -noout -subject -issuer -dates");
    EXPECT_NE(subject.find("subject=C = CA, O = Microsoft, CN = bundle.example"), std::string::npos) << subject;
    EXPECT_NE(subject.find("issuer=C = CA, O = Microsoft, CN = bundle.example"), std::string::npos) << subject;
    std::string key = tlspeer::run("openssl pkcs12 -in '" + path + "'" + pass
        + " -nocerts -nodes 2>/dev/null | openssl rsa -noout -text 2>/dev/null | head -1");
    EXPECT_NE(key.find("2048 bit"), std::string::npos) << key;
    std::string name = tlspeer::run("openssl pkcs12 -in '" + path + "'" + pass + " -info -nokeys 2>&1");
    EXPECT_NE(name.find(std::string("friendlyName: ") + NOpenSSLCertificate::kPKCS12FriendlyName), std::string::npos);
}

} // namespace
