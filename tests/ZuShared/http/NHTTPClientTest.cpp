// The HTTP client against real peers on loopback: nginx (static files,
// gzip and chunked bodies, keep-alive, redirects, Basic authentication,
// TLS with the test CA, through SOCKS and HTTP proxies) and a Python server
// (Digest with MD5 and MD5-sess, bodies cut short, dropped and silently
// closed connections), through the URL loader, the connection and the
// simple connection.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPAuthChallenge.h"
#include "ZuShared/http/NHTTPConnection.h"
#include "ZuShared/http/NHTTPConnectionGeneric.h"
#include "ZuShared/http/NHTTPConnectionManager.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPSimpleConnection.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/net/NSSLStream.h"
#include "ZuShared/object/NError.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/http/HTTPClientPeerSupport.h"
#include "tests/ZuShared/net/ProxyPeerSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestRealServers.h"

namespace {

NSmartPtr<NString> clientText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withCString(text.c_str(), out);
    return out;
}

NSmartPtr<NMutableHTTPRequest> clientRequest(const std::string& url, const char* method = nullptr,
    const std::string& body = std::string())
{
    NSmartPtr<NURL> parsed;
    NURL::withString(clientText(url), parsed);
    NSmartPtr<NData> data;
    if (!body.empty())
        NData::withBytes(body.data(), body.size(), data);
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(parsed, method ? clientText(method).get() : nullptr, nullptr, nullptr, data, nullptr,
        request);
    return request;
}

struct Fetched {
    NSmartPtr<httppeer::Completion> completion;
    int32_t code = 1;
    int32_t status = 0;
    std::string body;
    bool hasBody = false;
};

Fetched clientFetch(NHTTPRequest* request, NHTTPCredential* credential = nullptr, uint32_t flags = 0,
    double timeout = 5.0)
{
    Fetched out;
    out.completion = NSmartPtr<httppeer::Completion>(new httppeer::Completion());
    NSmartPtr<NHTTPURLLoader> loader;
    NHTTPURLLoader::create(request, loader);
    loader->setCredential(credential);
    loader->setConnectionFlags(flags);
    loader->completionListeners().add(out.completion.get(), &httppeer::Completion::onDone);
    loader->start(timeout);
    if (!out.completion->wait(timeout + 5.0))
        return out;
    out.code = out.completion->m_code;
    out.status = out.completion->status();
    out.body = out.completion->m_text;
    out.hasBody = out.completion->m_hasBody;
    return out;
}

Fetched clientGet(const std::string& url, NHTTPCredential* credential = nullptr, uint32_t flags = 0)
{
    return clientFetch(clientRequest(url), credential, flags);
}

std::string headerOf(NHTTPResponse* response, const char* name)
{
    if (!response)
        return "(no response)";
    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    NSmartPtr<NString> value;
    header->value(clientText(name), value);
    return value ? value->stdString() : std::string("(none)");
}

// Collects what a simple connection reports.
class SimpleRecorder : public NObject {
    N_CLASS(SimpleRecorder, NObject)
public:
    void onResponse(NSmartPtr<NHTTPSimpleConnection>, NSmartPtr<NHTTPResponse> response) { m_response = response; }
    void onData(NSmartPtr<NHTTPSimpleConnection>, NSmartPtr<NData> data)
    {
        m_pieces.push_back(data->length());
        m_body.append(reinterpret_cast<const char*>(data->bytes()), data->length());
    }
    void onFinished(NSmartPtr<NHTTPSimpleConnection>) { ++m_finished; }
    void onFailure(NSmartPtr<NHTTPSimpleConnection>, NSmartPtr<NError> error) { m_failure = error->code(); }
    void attach(NHTTPSimpleConnection* connection)
    {
        connection->responseListeners().add(this, &SimpleRecorder::onResponse);
        connection->dataListeners().add(this, &SimpleRecorder::onData);
        connection->finishedListeners().add(this, &SimpleRecorder::onFinished);
        connection->failureListeners().add(this, &SimpleRecorder::onFailure);
    }
    NSmartPtr<NHTTPResponse> m_response;
    std::vector<uint64_t> m_pieces;
    std::string m_body;
    int m_finished = 0;
    int32_t m_failure = 0;
};

class DigestListener : public NObject {
    N_CLASS(DigestListener, NObject)
public:
    std::atomic<int> challenges { 0 };
    void onChallenge(NSmartPtr<NHTTPConnection> c, NSmartPtr<NHTTPAuthChallenge>)
    {
        ++challenges;
        c->cancelAuthenticationChallenge();
    }
    std::string body;
    std::atomic<bool> finished { false };
    void onData(NSmartPtr<NHTTPConnection>, NSmartPtr<NData> d)
    {
        body.append(reinterpret_cast<const char*>(d->bytes()), d->length());
    }
    void onFinished(NSmartPtr<NHTTPConnection>) { finished = true; }
};

// A listener that drops the last reference to its loader.
class Dropper : public NObject {
    N_CLASS(Dropper, NObject)
public:
    NSmartPtr<NHTTPURLLoader> held;
    std::atomic<int> calls { 0 };
    void onDone(NSmartPtr<NHTTPURLLoader>, int32_t, NSmartPtr<NHTTPResponse>, NSmartPtr<NData>)
    {
        held = nullptr;
        ++calls;
    }
};

} // namespace

class NHTTPClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_files = new tlspeer::Certificates();
        if (!s_files->ready())
            return;
        // A leaf for 127.0.0.2, the address that goes through proxies.
        std::string d = s_files->path("");
        int status = -1;
        tlspeer::run("cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.2,DNS:localhost\\n' > two.ext && "
                     "openssl req -newkey rsa:2048 -nodes -keyout two.key -out two.csr -subj '/CN=two' >/dev/null 2>&1 && "
                     "openssl x509 -req -in two.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out two.pem -days 2 "
                     "-extfile two.ext >/dev/null 2>&1",
            &status);
        if (status != 0)
            return;
        s_nginx = new httppeer::Nginx();
        if (!s_nginx->start(s_files->path("nginx"), s_files->path("two.pem"), s_files->path("two.key"))) {
            delete s_nginx;
            s_nginx = nullptr;
            return;
        }
        s_nginx->writeFile("small.txt", "small file\n");
        s_nginx->writeFile("big.txt", httppeer::patternText(300000));
        s_nginx->writeFile("data.bin", httppeer::binaryBytes(20000));
        s_nginx->writeFile("basic/secret.txt", "the secret\n");
        s_python = new httppeer::PythonPeer();
        if (!s_python->start(s_files->path("python.log"))) {
            delete s_python;
            s_python = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_python;
        s_python = nullptr;
        delete s_nginx;
        s_nginx = nullptr;
        delete s_files;
        s_files = nullptr;
    }
    void SetUp() override
    {
        if (!s_nginx)
            ZU_REAL_SERVER_MISSING("nginx could not be started");
        NSmartPtr<NHTTPConnectionManager> pool;
        NHTTPConnectionManager::shared(pool);
        pool->removeAll();
        NSmartPtr<NHTTPCookieManager> jar;
        NHTTPCookieManager::shared(jar);
        jar->removeAllCookies();
    }

    static tlspeer::Certificates* s_files;
    static httppeer::Nginx* s_nginx;
    static httppeer::PythonPeer* s_python;
};

tlspeer::Certificates* NHTTPClientTest::s_files = nullptr;
httppeer::Nginx* NHTTPClientTest::s_nginx = nullptr;
httppeer::PythonPeer* NHTTPClientTest::s_python = nullptr;

TEST_F(NHTTPClientTest, BodiesIdentityGzipChunkedAndEmpty)
{
    Fetched binary = clientGet(s_nginx->url("/data.bin"));
    EXPECT_EQ(binary.code, 0);
    EXPECT_EQ(binary.status, 200);
    EXPECT_TRUE(binary.body == httppeer::binaryBytes(20000));
    EXPECT_EQ(headerOf(binary.completion->m_response, "Content-Length"), "20000");

    // nginx compresses text on the fly and sends it chunked.
    Fetched text = clientGet(s_nginx->url("/big.txt"));
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(headerOf(text.completion->m_response, "Content-Encoding"), "gzip");
    EXPECT_EQ(headerOf(text.completion->m_response, "Transfer-Encoding"), "chunked");
    EXPECT_TRUE(text.body == httppeer::patternText(300000)) << text.body.size();

    Fetched empty = clientGet(s_nginx->url("/nocontent"));
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.status, 204);
    EXPECT_TRUE(empty.hasBody);
    EXPECT_EQ(empty.body, "");

    Fetched missing = clientGet(s_nginx->url("/notfound"));
    EXPECT_EQ(missing.code, 0);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "missing");

    Fetched head = clientFetch(clientRequest(s_nginx->url("/data.bin"), "HEAD"));
    EXPECT_EQ(head.code, 0);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST_F(NHTTPClientTest, KeepAliveReusesOneConnectionInPieces)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        NSmartPtr<NHTTPSimpleConnection> simple(
            new NHTTPSimpleConnection(clientRequest(s_nginx->url("/data.bin")), true));
        NSmartPtr<SimpleRecorder> recorder(new SimpleRecorder());
        recorder->attach(simple);
        EXPECT_EQ(simple->runSynchronously().m_code, 0);
        EXPECT_EQ(simple->reusedConnection(), round > 0);
        EXPECT_EQ(recorder->m_finished, 1);
        EXPECT_TRUE(recorder->m_body == httppeer::binaryBytes(20000));
        for (uint64_t piece : recorder->m_pieces)
            EXPECT_LE(piece, NHTTPSimpleConnection::kBodyPieceBytes);
    }
    NSmartPtr<NHTTPConnectionManager> pool;
    NHTTPConnectionManager::shared(pool);
    EXPECT_EQ(pool->idleCount(), 1u);
    // Without keep-alive nothing goes back to the pool.
    pool->removeAll();
    NSmartPtr<NHTTPSimpleConnection> closing(new NHTTPSimpleConnection(clientRequest(s_nginx->url("/small.txt")), false));
    EXPECT_EQ(closing->runSynchronously().m_code, 0);
    EXPECT_EQ(pool->idleCount(), 0u);

    // The blocking form collects the same.
    NSmartPtr<NHTTPResponse> response;
    NSmartPtr<NData> body;
    NSmartPtr<NError> error;
    NHTTPConnectionGeneric::sendSynchronousRequest(clientRequest(s_nginx->url("/big.txt")), &response, &body, error);
    EXPECT_FALSE(error);
    ASSERT_TRUE(response && body);
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_EQ(body->length(), 300000u);
    NHTTPConnectionGeneric::sendSynchronousRequest(clientRequest("http://127.0.0.1:1/"), &response, &body, error);
    ASSERT_TRUE(error);
    EXPECT_LT(error->code(), 0);
}

// A kept plain connection never carries an https request to the same host
// and port: the request has to make its own TLS connection, which the
// plain server cannot answer.
TEST_F(NHTTPClientTest, HTTPSNeverReusesAPlainConnection)
{
    std::string plain = s_nginx->url("/data.bin");
    ASSERT_EQ(plain.compare(0, 7, "http://"), 0);
    NSmartPtr<NHTTPSimpleConnection> first(new NHTTPSimpleConnection(clientRequest(plain), true));
    ASSERT_EQ(first->runSynchronously().m_code, 0);
    NSmartPtr<NHTTPConnectionManager> pool;
    NHTTPConnectionManager::shared(pool);
    ASSERT_EQ(pool->idleCount(), 1u);

    NSmartPtr<NHTTPSimpleConnection> secure(
        new NHTTPSimpleConnection(clientRequest("https://" + plain.substr(7)), true));
    EXPECT_LT(secure->runSynchronously().m_code, 0);
    EXPECT_FALSE(secure->reusedConnection());
    EXPECT_EQ(pool->idleCount(), 1u) << "the plain connection stays for plain requests";
}

TEST_F(NHTTPClientTest, CookiesFromTwoSetCookieFieldsGoBack)
{
    Fetched set = clientGet(s_nginx->url("/cookies"));
    ASSERT_EQ(set.code, 0);
    Fetched echo = clientGet(s_nginx->url("/echo-cookie"));
    EXPECT_EQ(echo.body, "cookie=a=1; b=2");
    // Host-only cookies stay with their host.
    Fetched other = clientGet(s_nginx->url("/echo-cookie", "127.0.0.2"));
    EXPECT_EQ(other.body, "cookie=");
}

// A server that sets a new cookie with every answer (nginx, a name of its
// request id each time): the jar keeps the latest 50 of the host, so the
// "Cookie" field stays within what nginx reads (8 KiB) and every request
// is answered 200, not 400.
TEST_F(NHTTPClientTest, ACookieWithEveryAnswerNeverOutgrowsTheServer)
{
    std::vector<int32_t> statuses;
    for (int i = 0; i < 300; ++i) {
        Fetched set = clientGet(s_nginx->url("/fresh-cookie"));
        ASSERT_EQ(set.code, 0) << "request " << i;
        if (set.status != 200)
            statuses.push_back(set.status);
    }
    EXPECT_EQ(statuses, std::vector<int32_t>()) << "answers other than 200";
    Fetched echo = clientGet(s_nginx->url("/echo-cookie"));
    ASSERT_EQ(echo.code, 0);
    std::printf("300 answers that each set a cookie: %zu answered otherwise than 200; then a Cookie field of %zu bytes, "
                "answered %d\n", statuses.size(), echo.body.size() > 7 ? echo.body.size() - 7 : 0, echo.status);
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(std::count(echo.body.begin(), echo.body.end(), '='), 1 + 50) << echo.body;
}

TEST_F(NHTTPClientTest, Redirects)
{
    Fetched twice = clientGet(s_nginx->url("/redirect2"));
    EXPECT_EQ(twice.code, 0);
    EXPECT_EQ(twice.status, 200);
    EXPECT_EQ(twice.body, "small file\n");
    Fetched relative = clientGet(s_nginx->url("/relative"));
    EXPECT_EQ(relative.body, "small file\n");

    // Credentials survive a redirect to the same server only.
    auto withAuthorization = [](const std::string& url) {
        NSmartPtr<NMutableHTTPRequest> request = clientRequest(url);
        NSmartPtr<NHTTPHeader> header;
        request->header(header);
        header->setBasicAuthorization(NSTR("zu"), NSTR("s3cret"));
        return clientFetch(request);
    };
    EXPECT_EQ(withAuthorization(s_nginx->url("/same")).body, "auth=Basic enU6czNjcmV0");
    EXPECT_EQ(withAuthorization(s_nginx->url("/cross")).body, "auth=");

    Fetched loop = clientGet(s_nginx->url("/loop"));
    EXPECT_EQ(loop.code, kNResultHTTPRedirectFailed);
    EXPECT_FALSE(loop.hasBody);
    Fetched nowhere = clientGet(s_nginx->url("/nolocation"));
    EXPECT_EQ(nowhere.code, kNResultHTTPRedirectFailed);
}

// The process's open descriptors.
int clientOpenDescriptors()
{
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(folder))
            count += entry->d_name[0] != '.';
        closedir(folder);
    }
    return count;
}

TEST_F(NHTTPClientTest, RedirectsKeepNoSocketBehind)
{
    // One exchange first: what the client keeps for good (the resolver's,
    // the pool's bookkeeping) is in the count before.
    ASSERT_EQ(clientGet(s_nginx->url("/redirect2")).code, 0);
    NSmartPtr<NHTTPConnectionManager> pool;
    NHTTPConnectionManager::shared(pool);
    pool->removeAll();
    int before = clientOpenDescriptors();
    // Each exchange connects again after its redirects (a new host, or a
    // connection the server closes); a socket kept per redirect would
    // leave dozens open.
    constexpr int kRounds = 12;
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(clientGet(s_nginx->url("/redirect2")).body, "small file\n");
        EXPECT_EQ(clientGet(s_nginx->url("/relative")).body, "small file\n");
        EXPECT_EQ(clientGet(s_nginx->url("/cross")).body, "auth=");
        EXPECT_EQ(clientGet(s_nginx->url("/loop")).code, kNResultHTTPRedirectFailed);
    }
    pool->removeAll();
    // Connections close on their own threads: wait for that, not for time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clientOpenDescriptors() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(clientOpenDescriptors(), before);
}

TEST_F(NHTTPClientTest, BasicAuthentication)
{
    NSmartPtr<NHTTPCredential> good, bad;
    NHTTPCredential::create(NSTR("zu"), NSTR("s3cret"), good);
    NHTTPCredential::create(NSTR("zu"), NSTR("wrong"), bad);
    Fetched none = clientGet(s_nginx->url("/basic/secret.txt"));
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.status, 401);
    Fetched ok = clientGet(s_nginx->url("/basic/secret.txt"), good);
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "the secret\n");
    // A rejected credential is tried a bounded number of times, then the
    // 401 is reported.
    Fetched rejected = clientGet(s_nginx->url("/basic/secret.txt"), bad);
    EXPECT_EQ(rejected.code, 0);
    EXPECT_EQ(rejected.status, 401);
}

TEST_F(NHTTPClientTest, DigestAuthenticationWithMD5AndSessions)
{
    if (!s_python)
        ZU_REAL_SERVER_MISSING("python peer not started");
    NSmartPtr<NHTTPCredential> good, bad;
    NHTTPCredential::create(NSTR("zu"), NSTR("s3cret"), good);
    NHTTPCredential::create(NSTR("zu"), NSTR("nope"), bad);
    for (const char* path : { "/digest/md5", "/digest/md5-sess" }) {
        SCOPED_TRACE(path);
        Fetched ok = clientGet(s_python->url(path), good);
        EXPECT_EQ(ok.code, 0);
        EXPECT_EQ(ok.status, 200);
        EXPECT_EQ(ok.body, "digest ok nc=00000001");
        Fetched rejected = clientGet(s_python->url(path), bad);
        EXPECT_EQ(rejected.status, 401);
    }
    // A credential from the storage answers without asking the listener.
    NSmartPtr<NHTTPConnection> connection;
    NSmartPtr<NMutableHTTPRequest> request = clientRequest(s_python->url("/digest/md5"));
    NHTTPConnection::newInstance(request, 0, connection);
    NSmartPtr<NHTTPCredentialStorage> storage;
    NHTTPCredentialStorage::create(storage);
    NSmartPtr<NURL> url;
    request->url(url);
    NSmartPtr<NHTTPProtectionSpace> space(new NHTTPProtectionSpace(NSTR("127.0.0.1"), int32_t(s_python->port()),
        NSTR("http"), NSTR("/digest/md5"), NSTR("httpdigest")));
    storage->setCredential(good, space);
    connection->setCredentialStorage(storage);
    NSmartPtr<NHTTPURLLoader> unused;
    NSmartPtr<httppeer::Completion> done(new httppeer::Completion());
    NSmartPtr<DigestListener> listener(new DigestListener());
    connection->authenticationListeners().add(listener.get(), &DigestListener::onChallenge);
    connection->dataListeners().add(listener.get(), &DigestListener::onData);
    connection->finishedListeners().add(listener.get(), &DigestListener::onFinished);
    connection->start();
    for (int i = 0; i < 500 && !listener->finished; ++i)
        usleep(10000);
    EXPECT_TRUE(listener->finished);
    EXPECT_EQ(listener->challenges, 0);
    EXPECT_EQ(listener->body, "digest ok nc=00000001");
}

TEST_F(NHTTPClientTest, TLSWithTheTestCA)
{
    std::string url = "https://localhost:" + std::to_string(s_nginx->tlsPort()) + "/big.txt";
    {
        tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("ca.pem"));
        Fetched ok = clientGet(url);
        EXPECT_EQ(ok.code, 0);
        EXPECT_TRUE(ok.body == httppeer::patternText(300000));
    }
    {
        // Not trusted: a failure; without the check: fetched.
        tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("self.pem"));
        NSmartPtr<NHTTPConnectionManager> pool;
        NHTTPConnectionManager::shared(pool);
        pool->removeAll();
        Fetched refused = clientGet(url);
        EXPECT_LT(refused.code, 0);
        EXPECT_FALSE(refused.hasBody);
        Fetched unchecked = clientGet(url, nullptr, kNHTTPConnectionNoCertificateCheck);
        EXPECT_EQ(unchecked.code, 0);
        EXPECT_EQ(unchecked.body.size(), 300000u);
        NSmartPtr<NHTTPSimpleConnection> simple(new NHTTPSimpleConnection(clientRequest(url), false));
        simple->setVerifyCertificate(false);
        EXPECT_EQ(simple->runSynchronously().m_code, 0);
        EXPECT_EQ(simple->lastTLSFlags(), kNSSLFlagNoVerify);
    }
}

TEST_F(NHTTPClientTest, ThroughSocksAndHTTPProxies)
{
    proxypeer::Microsocks socks;
    if (!socks.start("zu", "s3cret"))
        ZU_REAL_SERVER_MISSING("microsocks could not be started");
    tlspeer::ScopedEnvironment store("SSL_CERT_FILE", s_files->path("ca.pem"));
    NSmartPtr<NProxyInfo> proxy;
    NProxyInfo::create(NSTR("socks"), NSTR("127.0.0.1"), socks.port(), NSTR("zu"), NSTR("s3cret"), proxy);
    NSmartPtr<NProxySettingsCustom> settings(new NProxySettingsCustom());
    settings->addProxy(proxy);
    NProxySettings::setCurrent(settings);
    {
        NLogCapture log;
        Fetched plain = clientGet(s_nginx->url("/big.txt", "127.0.0.2"));
        EXPECT_EQ(plain.code, 0);
        EXPECT_TRUE(plain.body == httppeer::patternText(300000));
        Fetched secure = clientGet("https://127.0.0.2:" + std::to_string(s_nginx->tlsPort()) + "/small.txt");
        EXPECT_EQ(secure.code, 0);
        EXPECT_EQ(secure.body, "small file\n") << log.text();
        EXPECT_TRUE(log.contains("using proxy client NSocksProxyClient"));
        // Without proxy use the connection goes direct.
        Fetched direct = clientGet(s_nginx->url("/small.txt", "127.0.0.2"), nullptr, kNHTTPConnectionNoProxy);
        EXPECT_EQ(direct.body, "small file\n");
    }
    // An HTTP proxy: a CONNECT tunnel, with absolute-form requests for
    // plain HTTP.
    httppeer::Tinyproxy tinyproxy;
    if (tinyproxy.start(s_files->path(""), { s_nginx->port(), s_nginx->tlsPort() })) {
        NSmartPtr<NProxyInfo> http;
        NProxyInfo::create(NSTR("http"), NSTR("127.0.0.1"), tinyproxy.port(), nullptr, nullptr, http);
        NSmartPtr<NProxySettingsCustom> viaHTTP(new NProxySettingsCustom());
        viaHTTP->addProxy(http);
        NSmartPtr<NProxyInfo> https;
        NProxyInfo::create(NSTR("https"), NSTR("127.0.0.1"), tinyproxy.port(), nullptr, nullptr, https);
        viaHTTP->addProxy(https);
        NProxySettings::setCurrent(viaHTTP);
        NLogCapture log;
        Fetched plain = clientGet(s_nginx->url("/data.bin", "127.0.0.2"));
        EXPECT_EQ(plain.code, 0);
        EXPECT_TRUE(plain.body == httppeer::binaryBytes(20000));
        Fetched secure = clientGet("https://127.0.0.2:" + std::to_string(s_nginx->tlsPort()) + "/small.txt");
        EXPECT_EQ(secure.body, "small file\n");
        EXPECT_TRUE(log.contains("using proxy client NHTTPProxyClient")) << log.text();
    }
    NProxySettings::setCurrent(nullptr);
}

TEST_F(NHTTPClientTest, ShortBodiesAndDroppedConnectionsFail)
{
    if (!s_python)
        ZU_REAL_SERVER_MISSING("python peer not started");
    struct Case {
        const char* path;
        int32_t code;
    };
    const Case cases[] = {
        { "/short", kNResultEOF },
        { "/huge", kNResultEOF },
        { "/short-chunked", kNResultIncomplete },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Fetched cut = clientGet(s_python->url(c.path));
        EXPECT_EQ(cut.code, c.code);
        EXPECT_EQ(cut.status, 200);
        EXPECT_FALSE(cut.hasBody);
    }
    Fetched dropped = clientGet(s_python->url("/drop"));
    EXPECT_LT(dropped.code, 0);
    EXPECT_EQ(dropped.status, 0);
    // Without a length the body runs to the end of the connection.
    Fetched toEnd = clientGet(s_python->url("/to-end"));
    EXPECT_EQ(toEnd.code, 0);
    EXPECT_EQ(toEnd.body, std::string(30000, 'z'));
}

// Interim responses (1xx other than 101) come before the final one and are
// skipped: the final response and its body belong to the request, and the
// kept connection carries the next request with nothing of the first left
// unread on it.
TEST_F(NHTTPClientTest, InterimResponsesAreSkippedBeforeTheFinalOne)
{
    if (!s_python)
        ZU_REAL_SERVER_MISSING("python peer not started");
    std::vector<std::string> bodies;
    for (const char* which : { "first", "second" }) {
        SCOPED_TRACE(which);
        NSmartPtr<NHTTPSimpleConnection> simple(
            new NHTTPSimpleConnection(clientRequest(s_python->url(std::string("/interim?") + which)), true));
        NSmartPtr<SimpleRecorder> recorder(new SimpleRecorder());
        recorder->attach(simple);
        EXPECT_EQ(simple->runSynchronously().m_code, 0);
        ASSERT_TRUE(recorder->m_response);
        EXPECT_EQ(recorder->m_response->statusCode(), 200);
        EXPECT_EQ(recorder->m_finished, 1);
        EXPECT_EQ(simple->reusedConnection(), bodies.size() == 1);
        bodies.push_back(recorder->m_body);
    }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].rfind("first from ", 0), 0u) << bodies[0];
    EXPECT_EQ(bodies[1].rfind("second from ", 0), 0u) << bodies[1];
    EXPECT_EQ(bodies[0].substr(bodies[0].find(" from ")), bodies[1].substr(bodies[1].find(" from ")))
        << "both on one connection";

    // The URL loader, as the gateway client uses it.
    Fetched loaded = clientGet(s_python->url("/interim?third"));
    EXPECT_EQ(loaded.code, 0);
    EXPECT_EQ(loaded.status, 200);
    EXPECT_EQ(loaded.body.rfind("third from ", 0), 0u) << loaded.body;

    // Interim responses without end: a failure, with its reason logged.
    NLogCapture log;
    Fetched endless = clientGet(s_python->url("/interim-forever"));
    EXPECT_EQ(endless.code, kNResultOverflow);
    EXPECT_EQ(endless.status, 0);
    EXPECT_TRUE(log.contains("interim responses")) << log.text();
}

// A body bound counts the decoded bytes: a compressed chunked body fails
// once it decodes beyond the bound, a length beyond it fails at once, and a
// body of exactly the bound is whole.
TEST_F(NHTTPClientTest, BodyBoundRefusesLargerBodies)
{
    struct Case {
        const char* path;
        int64_t bound;
        int32_t code;
    };
    const Case cases[] = {
        { "/big.txt", 100000, kNResultHTTPBodyTooLarge }, // gzip, chunked: 300000 decoded
        { "/big.txt", 300000, 0 },
        { "/data.bin", 19999, kNResultHTTPBodyTooLarge }, // Content-Length 20000
        { "/data.bin", 20000, 0 },
        { "/data.bin", 0, 0 }, // no bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " within " + std::to_string(c.bound));
        NLogCapture log;
        Fetched out;
        out.completion = NSmartPtr<httppeer::Completion>(new httppeer::Completion());
        NSmartPtr<NHTTPURLLoader> loader;
        NHTTPURLLoader::create(clientRequest(s_nginx->url(c.path)), loader);
        loader->setMaximumBodyLength(c.bound);
        loader->completionListeners().add(out.completion.get(), &httppeer::Completion::onDone);
        loader->start(5.0);
        ASSERT_TRUE(out.completion->wait(10.0));
        EXPECT_EQ(out.completion->m_code, c.code);
        if (c.code == 0)
            EXPECT_EQ(out.completion->m_text.size(), c.path == std::string("/big.txt") ? 300000u : 20000u);
        else
            EXPECT_TRUE(log.contains("refused")) << log.text();
    }
}

TEST_F(NHTTPClientTest, DeadPooledConnectionRetriesOnlyWhatMayRepeat)
{
    if (!s_python)
        ZU_REAL_SERVER_MISSING("python peer not started");
    NLogCapture log;
    EXPECT_EQ(clientGet(s_python->url("/once")).body, "once");
    usleep(100000);
    // The pooled connection is closed by now: a GET goes again on a fresh one.
    EXPECT_EQ(clientGet(s_python->url("/once")).body, "once");
    EXPECT_TRUE(log.contains("no pipeline"));
    EXPECT_EQ(clientGet(s_python->url("/count?GET+/once")).body, "2");

    EXPECT_EQ(clientFetch(clientRequest(s_python->url("/once"), "POST", "a=1")).body, "posted");
    usleep(100000);
    // A POST whose response never began is not sent twice.
    Fetched post = clientFetch(clientRequest(s_python->url("/once"), "POST", "a=2"));
    EXPECT_LT(post.code, 0);
    EXPECT_EQ(clientGet(s_python->url("/count?POST+/once")).body, "1");
}

TEST_F(NHTTPClientTest, TimeOutAndExplicitEndpoint)
{
    if (!s_python)
        ZU_REAL_SERVER_MISSING("python peer not started");
    // The body never comes: the wait for it ends the exchange.
    Fetched slow = clientFetch(clientRequest(s_python->url("/slow")), nullptr, 0, 0.5);
    EXPECT_EQ(slow.code, kNResultTimeout);
    EXPECT_EQ(slow.status, 200);

    // An explicit address replaces the URL's host name; no change once started.
    NSmartPtr<NHTTPSimpleConnection> simple(new NHTTPSimpleConnection(
        clientRequest("http://no-such-host.invalid:" + std::to_string(s_nginx->port()) + "/small.txt"), false));
    NSmartPtr<SimpleRecorder> recorder(new SimpleRecorder());
    recorder->attach(simple);
    NSmartPtr<NSocketEndpoint> endpoint = nettest::loopback(kNSocketAddressTypeIPv4, s_nginx->port());
    EXPECT_EQ(simple->setEndpoint(endpoint).m_code, 0);
    EXPECT_EQ(simple->runSynchronously().m_code, 0);
    EXPECT_EQ(recorder->m_body, "small file\n");
    EXPECT_EQ(simple->setEndpoint(nullptr).m_code, kNResultNotReady);
}

TEST_F(NHTTPClientTest, CancelAndReleaseInsideTheCompletion)
{
    if (!s_python)
        ZU_REAL_SERVER_MISSING("python peer not started");
    NSmartPtr<httppeer::Completion> completion(new httppeer::Completion());
    NSmartPtr<NHTTPURLLoader> loader;
    NHTTPURLLoader::create(clientRequest(s_python->url("/slow")), loader);
    loader->completionListeners().add(completion.get(), &httppeer::Completion::onDone);
    loader->start(10.0);
    usleep(200000);
    loader->cancel();
    EXPECT_FALSE(completion->wait(0.5));
    loader = nullptr;
    EXPECT_EQ(completion->calls(), 0);

    NSmartPtr<Dropper> dropper(new Dropper());
    NHTTPURLLoader::create(clientRequest(s_nginx->url("/small.txt")), dropper->held);
    dropper->held->completionListeners().add(dropper.get(), &Dropper::onDone);
    dropper->held->start(5.0);
    for (int i = 0; i < 500 && !dropper->calls; ++i)
        usleep(10000);
    EXPECT_EQ(dropper->calls, 1);
}
