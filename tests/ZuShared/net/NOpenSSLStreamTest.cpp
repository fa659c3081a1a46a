// TLS sessions over the system's socket streams against real peers on
// loopback: openssl s_server (a certificate signed by a test CA, a
// self-signed one, anonymous suites), openssl s_client against our server, a
// Python server that closes cleanly, and our client against our server on a
// run loop. The system trust reads the test CA through SSL_CERT_FILE.

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLCertificate.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NOpenSSLStream.h"
#include "ZuShared/PlusModules/SSLStream/OpenSSL/NSSL.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/net/NSSLCertificate.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/net/NSSLSystemTrust.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/support/NTestRealServers.h"

namespace {

NSmartPtr<NString> tlsText(const char* text)
{
    NSmartPtr<NString> string;
    if (text)
        NString::withCString(text, string);
    return string;
}

TEST(NSSL, HostNamesMatchByRFC6125)
{
    struct Case {
        const char* pattern;
        const char* host;
        bool matches;
    };
    const Case cases[] = {
        { "*.example.com", "a.example.com", true },
        { "*.example.com", "a.b.example.com", false }, // one label per wildcard
        { "*.example.com", "example.com", false },
        { "example.com", "example.com", true },
        { "example.com", "host.example.com", false }, // no suffix match
        { "example.com", "example.org", false },
        { "Example.COM", "example.com", true },
        { "a*.example.com", "ab.example.com", false }, // no partial wildcards
        { "*.com", "example.com", false },
        { "", "example.com", false },
        { "example.com", "", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.host);
        EXPECT_EQ(NSSL::hostMatches(tlsText(c.pattern), tlsText(c.host)), c.matches);
    }
    EXPECT_FALSE(NSSL::hostMatches(nullptr, tlsText("example.com")));
    EXPECT_FALSE(NSSL::hostMatches(tlsText("example.com"), nullptr));
}

// A certificate name with a zero inside ("good.example", a zero, then
// ".evil.example": the name a certificate authority signed for the owner of
// evil.example) is not the name before the zero: neither as an
// alternative name nor as the common name, nor a host asked for that way.
TEST(NSSL, NamesWithAZeroMatchNothing)
{
    const std::string zeroName("good.example\0.evil.example", 25);
    auto whole = [](const std::string& text) {
        NSmartPtr<NString> out;
        NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, out);
        return out;
    };
    EXPECT_FALSE(NSSL::hostMatches(whole(zeroName), tlsText("good.example")));
    EXPECT_FALSE(NSSL::hostMatches(tlsText("good.example"), whole(zeroName)));
    EXPECT_TRUE(NSSL::hostMatches(tlsText("good.example"), tlsText("good.example")));

    for (bool altName : { true, false }) {
        SCOPED_TRACE(altName ? "alternative name" : "common name");
        X509* x509 = X509_new();
        ASSERT_TRUE(x509);
        X509_NAME* subject = X509_get_subject_name(x509);
        ASSERT_EQ(X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                      reinterpret_cast<const unsigned char*>(zeroName.data()), int(zeroName.size()), -1, 0),
            1);
        if (altName) {
            GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
            GENERAL_NAME* entry = GENERAL_NAME_new();
            ASN1_IA5STRING* text = ASN1_IA5STRING_new();
            ASSERT_EQ(ASN1_STRING_set(text, zeroName.data(), int(zeroName.size())), 1);
            GENERAL_NAME_set0_value(entry, GEN_DNS, text);
            sk_GENERAL_NAME_push(names, entry);
            ASSERT_EQ(X509_add1_ext_i2d(x509, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT), 1);
            GENERAL_NAMES_free(names);
        }
        NSmartPtr<NOpenSSLCertificate> certificate;
        NOpenSSLCertificate::adoptingX509(x509, certificate);
        ASSERT_TRUE(certificate);
        NSmartPtr<NString> commonName;
        certificate->commonName(commonName);
        ASSERT_TRUE(commonName);
        EXPECT_EQ(commonName->encodedBytes(), zeroName);
        EXPECT_NE(NSSL::checkHostName(certificate, tlsText("good.example")), kNResultOK);
        EXPECT_NE(NSSL::checkHostName(certificate, whole(zeroName)), kNResultOK);
    }
}

class NOpenSSLStreamPeers : public ::testing::Test {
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
        NIOLoop::create(m_loop);
    }

    static NSmartPtr<NOpenSSLCertificate> load(const std::string& name)
    {
        NSmartPtr<NOpenSSLCertificate> certificate;
        NOpenSSLCertificate::withPEMData(s_files->data(name), certificate);
        return certificate;
    }

    // A client session to the peer's port.
    NSmartPtr<NOpenSSLStream> client(int64_t port, const char* host, uint32_t flags, tlspeer::StreamPair& pair)
    {
        pair = tlspeer::connectTo(port);
        if (!pair.socket)
            return nullptr;
        NSmartPtr<NSSLStream> stream;
        NSSLStream::newInstance(stream);
        NSmartPtr<NOpenSSLStream> tls = NCast<NOpenSSLStream>(stream.get());
        if (!tls || tls->startClient(pair.input, pair.output, tlsText(host), flags).failed())
            return nullptr;
        return tls;
    }

    static std::string readSome(NSSLInputStream* input, size_t count)
    {
        std::string got(count, '\0');
        uint64_t n = 0;
        NResult read = input->readFully(got.data(), count, &n);
        got.resize(size_t(n));
        return read.ok() ? got : "read failed " + std::to_string(read.m_code);
    }

    static tlspeer::Certificates* s_files;
    NSmartPtr<NIOLoop> m_loop;
};
tlspeer::Certificates* NOpenSSLStreamPeers::s_files = nullptr;

TEST_F(NOpenSSLStreamPeers, SystemTrustStatusesForChainsAndHosts)
{
    NSmartPtr<NSSLSystemTrust> trust;
    NSSLSystemTrust::newInstance(trust);
    ASSERT_TRUE(trust);
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("ca.pem"));
    struct Case {
        std::vector<std::string> chain;
        const char* host;
        int32_t status;
    };
    const std::vector<Case> cases = {
        { { "leaf.pem" }, "localhost", kNSSLTrustUnspecified },
        { { "leaf.pem" }, "LOCALHOST", kNSSLTrustUnspecified },
        { { "leaf.pem" }, "other.localhost", kNSSLTrustRecoverableFailure },
        { { "deep.pem", "mid.pem" }, "localhost", kNSSLTrustUnspecified },
        { { "deep.pem" }, "localhost", kNSSLTrustRecoverableFailure }, // the intermediate is missing
        { { "self.pem" }, "other.example", kNSSLTrustRecoverableFailure },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain[0] + " for " + c.host);
        NSmartPtr<NMutableArray> chain;
        NMutableArray::create(chain);
        for (const std::string& name : c.chain)
            chain->addObject(load(name));
        int32_t status = -7;
        ASSERT_EQ(trust->evaluate(chain, tlsText(c.host), &status).m_code, 0);
        EXPECT_EQ(status, c.status);
    }
    // No host, or DER that does not parse: no evaluation, the status stays.
    NSmartPtr<NMutableArray> chain;
    NMutableArray::create(chain);
    chain->addObject(load("leaf.pem"));
    int32_t status = -7;
    EXPECT_EQ(trust->evaluate(chain, nullptr, &status).m_code, -1);
    EXPECT_EQ(status, -7);
}

// A certificate whose DER bytes are no certificate.
class TrustBrokenCertificate : public NSSLCertificate {
    N_CLASS(TrustBrokenCertificate, NSSLCertificate)
public:
    void publicKey(NSmartPtr<NData>& out) override { out = nullptr; }
    void subjectName(NSmartPtr<NString>& out) override { out = nullptr; }
    void commonName(NSmartPtr<NString>& out) override { out = nullptr; }
    void subjectAltNames(NSmartPtr<NArray>& out) override { out = nullptr; }
    void issuerName(NSmartPtr<NString>& out) override { out = nullptr; }
    void issuerCommonName(NSmartPtr<NString>& out) override { out = nullptr; }
    void digest(NSmartPtr<NData>& out) override { out = nullptr; }
    void derData(NSmartPtr<NData>& out) override { out = tlspeer::dataOf(std::string("\x30\x03\x02\x01\x01", 5)); }
};

TEST_F(NOpenSSLStreamPeers, SystemTrustRefusesDERThatIsNoCertificate)
{
    NSmartPtr<NSSLSystemTrust> trust;
    NSSLSystemTrust::newInstance(trust);
    NSmartPtr<NMutableArray> chain;
    NMutableArray::create(chain);
    chain->addObject(load("leaf.pem"));
    chain->addObject(NMakeObject<TrustBrokenCertificate>());
    int32_t status = -7;
    EXPECT_EQ(trust->evaluate(chain, tlsText("localhost"), &status).m_code, -1);
    EXPECT_EQ(status, -7);
}

TEST_F(NOpenSSLStreamPeers, OwnCheckCodes)
{
    struct Case {
        const char* certificate;
        const char* host;
        int32_t code;
    };
    const Case cases[] = {
        { "leaf.pem", "localhost", 0 },
        { "leaf.pem", "127.0.0.1", kNSSLErrorAltNameMismatch }, // an IP entry is no DNS name
        { "leaf.pem", "other", kNSSLErrorAltNameMismatch },
        { "self.pem", "other.example", 0 },
        { "self.pem", "example", kNSSLErrorCommonNameMismatch },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " for " + c.host);
        EXPECT_EQ(NSSL::checkHostName(load(c.certificate), tlsText(c.host)), c.code);
    }
}

// One handshake against s_server per row: the certificate it shows, the
// host asked for, the flags, whether the system store holds the test CA.
TEST_F(NOpenSSLStreamPeers, HandshakeVerdictsAgainstOpensslServer)
{
    struct Case {
        const char* name;
        const char* cert;
        const char* key;
        const char* host;
        uint32_t flags;
        bool caInSystemStore;
        int32_t handshake;
        int32_t ownCheck; // the session's own verdict, 1 when not looked at
    };
    const Case cases[] = {
        { "CA-signed, system trusts it", "leaf.pem", "leaf.key", "localhost", 0xE00, true, 0, kNSSLErrorUntrusted },
        // Refused by both checks: the own check's code, not a plain failure.
        { "CA-signed, system does not", "leaf.pem", "leaf.key", "localhost", 0xE00, false, kNSSLErrorUntrusted,
            kNSSLErrorUntrusted },
        { "CA-signed, another host", "leaf.pem", "leaf.key", "www.localhost", 0xE00, true, kNSSLErrorUntrusted,
            kNSSLErrorUntrusted },
        { "self-signed, wrong name, no check", "self.pem", "self.key", "localhost", 0xE10, false, 0, kNSSLErrorSelfSigned },
        { "self-signed, checked", "self.pem", "self.key", "other.example", 0xE00, true, kNSSLErrorSelfSigned,
            kNSSLErrorSelfSigned },
        { "anonymous allowed", "", "", "localhost", 0x1, false, 0, 0 },
        { "anonymous refused", "", "", "localhost", 0xE00, false, kNSSLErrorNoPeerCertificate, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path(c.caInSystemStore ? "ca.pem" : "self.key"));
        tlspeer::Peer server;
        ASSERT_TRUE(tlspeer::startServer(server, *s_files, c.cert, c.key));
        tlspeer::StreamPair pair;
        NSmartPtr<NOpenSSLStream> tls = client(server.port(), c.host, c.flags, pair);
        ASSERT_TRUE(tls);
        EXPECT_EQ(tls->handshake().m_code, c.handshake);
        if (c.ownCheck != 1)
            EXPECT_EQ(tls->session()->verifyPeer(tlsText(c.host)).m_code, c.ownCheck);
        pair.socket->close();
    }
}

TEST_F(NOpenSSLStreamPeers, FailedVerificationFailsEveryLaterCall)
{
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("self.key"));
    tlspeer::Peer server;
    ASSERT_TRUE(tlspeer::startServer(server, *s_files, "leaf.pem", "leaf.key"));
    tlspeer::StreamPair pair;
    NSmartPtr<NOpenSSLStream> tls = client(server.port(), "localhost", 0xE00, pair);
    ASSERT_TRUE(tls);
    NSmartPtr<NSSLInputStream> input;
    NSmartPtr<NSSLOutputStream> output;
    tls->inputStream(input);
    tls->outputStream(output);
    // The first write runs the handshake and answers the verdict.
    EXPECT_EQ(output->write("secret", 6).m_code, kNSSLErrorUntrusted);
    EXPECT_EQ(tls->handshake().m_code, kNSSLErrorUntrusted);
    EXPECT_EQ(output->write("secret", 6).m_code, kNSSLErrorUntrusted);
    char buffer[8];
    uint64_t got = 0;
    EXPECT_EQ(input->read(buffer, sizeof buffer, &got).m_code, kNSSLErrorUntrusted);
    EXPECT_EQ(got, 0u);
}

TEST_F(NOpenSSLStreamPeers, FirstReadRunsTheHandshakeAndDataFlowsBothWays)
{
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("ca.pem"));
    tlspeer::Peer server;
    ASSERT_TRUE(tlspeer::startServer(server, *s_files, "leaf.pem", "leaf.key"));
    tlspeer::StreamPair pair;
    NSmartPtr<NOpenSSLStream> tls = client(server.port(), "localhost", 0xE00, pair);
    ASSERT_TRUE(tls);
    NSmartPtr<NSSLCertificate> none;
    tls->peerCertificate(none);
    EXPECT_FALSE(none); // nothing sent yet
    NSmartPtr<NSSLInputStream> input;
    NSmartPtr<NSSLOutputStream> output;
    tls->inputStream(input);
    tls->outputStream(output);
    server.sendInput("from the server\n");
    EXPECT_EQ(readSome(input, 16), "from the server\n");
    NSmartPtr<NSSLCertificate> peer;
    tls->peerCertificate(peer);
    ASSERT_TRUE(peer);
    NSmartPtr<NString> name;
    peer->commonName(name);
    EXPECT_EQ(nettest::text(name), "localhost");
    ASSERT_EQ(output->write("from the client\n", 16).m_code, 0);
    std::string log = s_files->path("s_server-" + std::to_string(server.port()) + ".log");
    EXPECT_TRUE(nettest::pumpUntil(m_loop, [&] { return tlspeer::readFile(log).find("from the client") != std::string::npos; }));
    EXPECT_EQ(output->totalBytesWritten(), 16u);
}

TEST_F(NOpenSSLStreamPeers, CleanCloseReadsAsEndOfStream)
{
    tlspeer::Peer server;
    ASSERT_TRUE(server.pickPort());
    ASSERT_TRUE(server.start({ "/usr/bin/python3", tlspeer::peerScript("tls_close_server.py"),
                                 std::to_string(server.port()), s_files->path("leaf.pem"), s_files->path("leaf.key"), "bye" },
        s_files->path("close.log")));
    ASSERT_TRUE(server.waitForPort()) << tlspeer::readFile(s_files->path("close.log"));
    tlspeer::StreamPair pair;
    NSmartPtr<NOpenSSLStream> tls = client(server.port(), "localhost", 0xE10, pair);
    ASSERT_TRUE(tls);
    NSmartPtr<NSSLInputStream> input;
    tls->inputStream(input);
    EXPECT_EQ(readSome(input, 3), "bye");
    char buffer[8];
    uint64_t got = 7;
    NResult read { kNResultSocketEmpty };
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] {
        read = input->read(buffer, sizeof buffer, &got);
        return read.m_code != kNResultSocketEmpty;
    }));
    EXPECT_EQ(read.m_code, kNResultEOF);
    EXPECT_EQ(got, 0u);
}

class TLSAsyncAnswer : public NObject {
    N_CLASS(TLSAsyncAnswer, NObject)
public:
    void written(NSmartPtr<NOutputStream>, NResult result)
    {
        ++m_calls;
        m_code = result.m_code;
    }
    void handshook(NSmartPtr<NObject>, NResult result)
    {
        ++m_calls;
        m_code = result.m_code;
    }
    int m_calls = 0;
    int32_t m_code = 1;
};

TEST_F(NOpenSSLStreamPeers, AsynchronousWriteBeforeTheHandshake)
{
    struct Case {
        const char* name;
        bool caInSystemStore;
        int32_t code;
    };
    const Case cases[] = { { "verified", true, 0 }, { "refused", false, kNSSLErrorUntrusted } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path(c.caInSystemStore ? "ca.pem" : "self.key"));
        tlspeer::Peer server;
        ASSERT_TRUE(tlspeer::startServer(server, *s_files, "leaf.pem", "leaf.key"));
        tlspeer::StreamPair pair;
        NSmartPtr<NOpenSSLStream> tls = client(server.port(), "localhost", 0xE00, pair);
        ASSERT_TRUE(tls);
        NSmartPtr<NSSLOutputStream> output;
        tls->outputStream(output);
        NSmartPtr<TLSAsyncAnswer> answer = NMakeObject<TLSAsyncAnswer>();
        MOutputStreamAsyncWrite* writer = NCast<MOutputStreamAsyncWrite>(output.get());
        ASSERT_TRUE(writer);
        ASSERT_EQ(writer->writeAsync(m_loop, "queued early\n", 13,
                      NOutputStreamWriteCompletion::create(answer.get(), &TLSAsyncAnswer::written)).m_code,
            0);
        ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return answer->m_calls > 0; }));
        EXPECT_EQ(answer->m_code, c.code);
        EXPECT_EQ(answer->m_calls, 1);
        if (c.code == 0) {
            std::string log = s_files->path("s_server-" + std::to_string(server.port()) + ".log");
            EXPECT_TRUE(nettest::pumpUntil(m_loop, [&] { return tlspeer::readFile(log).find("queued early") != std::string::npos; }));
        } else {
            // Nothing more goes out on a refused session.
            EXPECT_EQ(writer->writeAsync(m_loop, "x", 1, nullptr).m_code, kNSSLErrorUntrusted);
        }
        pair.socket->close();
    }
}

TEST_F(NOpenSSLStreamPeers, CancelledAsynchronousHandshakeCallsNothing)
{
    // A peer that takes the connection and never answers the hello.
    nettest::Listener listener = nettest::listenOnLoopback();
    ASSERT_TRUE(listener.socket);
    tlspeer::StreamPair pair = tlspeer::connectTo(listener.endpoint->port());
    ASSERT_TRUE(pair.socket);
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener.socket->acceptWithTimeout(5.0, accepted).m_code, 0);
    NSmartPtr<NSSLStream> tls;
    NSSLStream::newInstance(tls);
    ASSERT_EQ(tls->startClient(pair.input, pair.output, tlsText("localhost"), 0xE00).m_code, 0);
    NSmartPtr<TLSAsyncAnswer> answer = NMakeObject<TLSAsyncAnswer>();
    tls->asyncHandshake(m_loop, NSSLHandshakeCompletion::create(answer.get(), &TLSAsyncAnswer::handshook));
    // The hello goes out from the loop.
    std::string hello;
    EXPECT_TRUE(nettest::pumpUntil(m_loop, [&] {
        char buffer[4096];
        uint64_t received = 0;
        if (accepted->receive(buffer, sizeof buffer, &received, nullptr).m_code == 0)
            hello.append(buffer, size_t(received));
        return hello.size() > 5;
    }));
    EXPECT_EQ(hello[0], 0x16);
    EXPECT_EQ(tls->cancelAsyncHandshake().m_code, 0);
    accepted->close(); // the end of the stream would otherwise fail the handshake
    EXPECT_FALSE(nettest::pumpUntil(m_loop, [&] { return answer->m_calls > 0; }, 0.3));
    tls = nullptr; // nothing on the loop refers to the session any more
    EXPECT_FALSE(nettest::pumpUntil(m_loop, [&] { return answer->m_calls > 0; }, 0.1));
}

TEST_F(NOpenSSLStreamPeers, OurServerAgainstOpensslClient)
{
    nettest::Listener listener = nettest::listenOnLoopback();
    ASSERT_TRUE(listener.socket);
    tlspeer::Peer client;
    std::string log = s_files->path("s_client.log");
    ASSERT_TRUE(client.start({ "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.endpoint->port()),
                                 "-CAfile", s_files->path("ca.pem"), "-verify_return_error", "-verify_hostname", "localhost",
                                 "-servername", "localhost", "-quiet" },
        log, true));
    NSmartPtr<NSocket> accepted;
    ASSERT_EQ(listener.socket->acceptWithTimeout(5.0, accepted).m_code, 0);
    NSmartPtr<NSocketInputStream> input;
    NSmartPtr<NSocketOutputStream> output;
    NSocketInputStream::create(accepted, input);
    NSocketOutputStream::create(accepted, output);
    input->setTimeout(5.0);
    NSmartPtr<NSSLStream> server;
    NSSLStream::newInstance(server);
    ASSERT_EQ(server->startServer(input, output, s_files->data("leaf.pem"), s_files->data("leaf.key")).m_code, 0);
    ASSERT_EQ(server->handshake().m_code, 0);
    NSmartPtr<NSSLInputStream> tlsInput;
    NSmartPtr<NSSLOutputStream> tlsOutput;
    server->inputStream(tlsInput);
    server->outputStream(tlsOutput);
    client.sendInput("ping from s_client\n");
    EXPECT_EQ(readSome(tlsInput, 19), "ping from s_client\n");
    ASSERT_EQ(tlsOutput->write("pong from us\n", 13).m_code, 0);
    EXPECT_TRUE(nettest::pumpUntil(m_loop, [&] { return tlspeer::readFile(log).find("pong from us") != std::string::npos; }));
    accepted->close();
}

TEST_F(NOpenSSLStreamPeers, OurClientAndServerHandshakeOnARunLoop)
{
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("ca.pem"));
    nettest::Pair sockets = nettest::connectedPair();
    ASSERT_TRUE(sockets.client);
    NSmartPtr<NSocketInputStream> clientIn, serverIn;
    NSmartPtr<NSocketOutputStream> clientOut, serverOut;
    NSocketInputStream::create(sockets.client, clientIn);
    NSocketOutputStream::create(sockets.client, clientOut);
    NSocketInputStream::create(sockets.server, serverIn);
    NSocketOutputStream::create(sockets.server, serverOut);
    NSmartPtr<NSSLStream> client, server;
    NSSLStream::newInstance(client);
    NSSLStream::newInstance(server);
    std::string chain = s_files->text("deep.pem") + s_files->text("mid.pem");
    ASSERT_EQ(server->startServer(serverIn, serverOut, tlspeer::dataOf(chain), s_files->data("deep.key")).m_code, 0);
    ASSERT_EQ(client->startClient(clientIn, clientOut, tlsText("localhost"), 0xE00).m_code, 0);
    NSmartPtr<TLSAsyncAnswer> clientDone = NMakeObject<TLSAsyncAnswer>();
    NSmartPtr<TLSAsyncAnswer> serverDone = NMakeObject<TLSAsyncAnswer>();
    server->asyncHandshake(m_loop, NSSLHandshakeCompletion::create(serverDone.get(), &TLSAsyncAnswer::handshook));
    client->asyncHandshake(m_loop, NSSLHandshakeCompletion::create(clientDone.get(), &TLSAsyncAnswer::handshook));
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return clientDone->m_calls && serverDone->m_calls; }));
    EXPECT_EQ(clientDone->m_code, 0);
    EXPECT_EQ(serverDone->m_code, 0);

    // A large write crosses several records and arrives whole.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    NSmartPtr<NSSLOutputStream> clientTLSOut;
    NSmartPtr<NSSLInputStream> serverTLSIn;
    client->outputStream(clientTLSOut);
    server->inputStream(serverTLSIn);
    NSmartPtr<TLSAsyncAnswer> written = NMakeObject<TLSAsyncAnswer>();
    ASSERT_EQ(NCast<MOutputStreamAsyncWrite>(clientTLSOut.get())
                  ->writeAsync(m_loop, big.data(), big.size(), NOutputStreamWriteCompletion::create(written.get(), &TLSAsyncAnswer::written))
                  .m_code,
        0);
    std::string received;
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] {
        char buffer[16384];
        uint64_t got = 0;
        while (serverTLSIn->read(buffer, sizeof buffer, &got).ok())
            received.append(buffer, size_t(got));
        return received.size() >= big.size() && written->m_calls;
    }));
    EXPECT_EQ(received, big);
    EXPECT_EQ(written->m_code, 0);
}

} // namespace
