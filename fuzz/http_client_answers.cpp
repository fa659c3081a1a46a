// fuzz-link: zu_transport
// What servers the host connects to answer, as the host's client side takes
// it. Byte 0 picks the part (modulo 5), the rest is the answer:
// 0. an HTTP proxy's answer to CONNECT (the blocking handshake over
//    streams in memory): a known code, and on success the bytes behind the
//    answer are what the tunnel reads first;
// 1. a websocket server's answer to the upgrade: "@ACCEPT@" in the input
//    stands for the right Sec-WebSocket-Accept of the client's key; an
//    answer is accepted only with it;
// 2. whole HTTP responses through the client (NHTTPURLLoader) from a server
//    on loopback: responses separated by "@@@@\n", one per request (a
//    redirect asks again, "@PORT@" stands for the server's port; an empty
//    one drops the connection), then the connection closes; the loader
//    reports once (a silent server: at its time-out), a failure without a body,
//    and every cookie stored belongs to a host that was asked;
// 3. the cookie jar: "Set-Cookie" values (one a line) from a host, then
//    the lines after "@@@@\n" as host, path and security of requests; each
//    cookie sent must match the request by domain and path, independently
//    of the jar's own matching;
// 4. the gateway's registration answer (a binary property list) to the
//    gateway client, with the jar holding the cookies of the first line.
//
// Host names are resolved from memory (every name to the loopback
// address), never through the system's resolver.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPConnectionManager.h"
#include "ZuShared/http/NHTTPCookie.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/http/NHTTPMessage.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NHTTPURLLoader.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/net/NHTTPProxyClient.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/net/NWebSocketClient.h"
#include "ZuShared/net/NWebSocketClientGeneric.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzHTTPServer.h"
#include "fuzz/FuzzSupport.h"
#include "transport/QVGSConnection.h"
#include "transport/QVGSMessage.h"

namespace {

const std::string kFuzzSeparator = "@@@@\n";

std::vector<std::string> fuzzSplit(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t found = text.find(separator, at);
        if (found == std::string::npos) {
            parts.push_back(text.substr(at));
            return parts;
        }
        parts.push_back(text.substr(at, found - at));
        at = found + separator.size();
    }
}

void fuzzReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

NSmartPtr<NString> fuzzText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, out);
    return out;
}

std::string fuzzLower(std::string text)
{
    return fuzzLowerText(std::move(text));
}

// A cookie's domain as the jar matches it: lower case, without a leading dot.
std::string fuzzCookieDomain(NString* domain)
{
    std::string name = fuzzLower(domain->stdString());
    if (!name.empty() && name[0] == '.')
        name.erase(0, 1);
    return name;
}

// Every name is the loopback address: redirects to any host come back to
// the test server (or to a closed port).
void fuzzLookup(const std::string&, NSmartPtr<NArray>& out)
{
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(NSTR("127.0.0.1"), address);
    NArray::withObject(address.get(), out);
}

// --- 0: the proxy's answer to CONNECT ---

void fuzzProxyAnswer(const std::string& answer, uint8_t flags)
{
    NSmartPtr<NDataInputStream> input;
    NDataInputStream::withBytes(answer.data(), answer.size(), input);
    NSmartPtr<NMutableData> written;
    NMutableData::create(written);
    NSmartPtr<NDataOutputStream> output;
    NDataOutputStream::withData(written.get(), output);
    NSmartPtr<NHostEndpoint> target;
    NHostEndpoint::create(NSTR("target.example"), 443, target);
    NSmartPtr<NHTTPProxyClient> client = NMakeObject<NHTTPProxyClient>();
    NResult result = client->connect(NSTR("https"), input.get(), output.get(), target.get(),
        (flags & 1) ? NSTR("user") : nullptr, (flags & 1) ? NSTR("secret") : nullptr);
    static const std::set<int32_t> kCodes = { kNResultOK, kNResultFail, kNResultEOF, kNResultProxyFailed,
        kNResultProxyAuthRequired, kNResultProxyInvalidAuthType, kNResultOverflow };
    fuzzCheck(kCodes.count(result.m_code) == 1);
    std::string request(reinterpret_cast<const char*>(written->bytes()), written->length());
    fuzzCheck(request.rfind("CONNECT target.example:443 HTTP/1.1\r\n", 0) == 0);
    if (result.failed())
        return;
    // The tunnel reads on from where the answer's header ended: what it
    // reads is the end of the input.
    NSmartPtr<NInputStream> tunnel;
    client->inputStream(tunnel);
    fuzzCheck(tunnel != nullptr);
    std::string rest;
    for (;;) {
        uint8_t buffer[512];
        uint64_t got = 0;
        if (tunnel->read(buffer, sizeof buffer, &got).failed() || !got)
            break;
        rest.append(reinterpret_cast<const char*>(buffer), got);
    }
    fuzzCheck(rest.size() < answer.size());
    fuzzCheck(answer.compare(answer.size() - rest.size(), rest.size(), rest) == 0);
}

// --- 1: the websocket server's answer ---

std::string fuzzAcceptFor(const std::string& key)
{
    std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char encoded[64];
    int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), size_t(length));
}

void fuzzWebSocketAnswer(std::string answer)
{
    NSmartPtr<NWebSocketClient> made;
    NWebSocketClient::newInstance(made);
    NWebSocketClientGeneric* client = NCast<NWebSocketClientGeneric>(made.get());
    fuzzCheck(client != nullptr);
    NSmartPtr<NString> key;
    client->key(key);
    fuzzCheck(key != nullptr);
    std::string accept = fuzzAcceptFor(key->stdString());
    bool named = answer.find("@ACCEPT@") != std::string::npos;
    fuzzReplaceAll(answer, "@ACCEPT@", accept);
    // As the client reads it: the header alone, from the stream.
    NSmartPtr<NDataInputStream> input;
    NDataInputStream::withBytes(answer.data(), answer.size(), input);
    NSmartPtr<NHTTPMessage> parsed;
    NHTTPMessage::createResponseParser(parsed);
    if (parsed->readHeaderFrom(input.get()).failed())
        return;
    NSmartPtr<NHTTPResponse> response;
    NHTTPResponse::createWithMessage(parsed.get(), response);
    if (!response)
        return;
    if (client->checkResponse(response.get()).ok()) {
        fuzzCheck(named);
        fuzzCheck(response->statusCode() == 101);
    }
}

// --- 2: whole responses through the client ---

class FuzzCompletion : public NObject {
    N_CLASS(FuzzCompletion, NObject)
public:
    void onDone(NSmartPtr<NHTTPURLLoader>, int32_t code, NSmartPtr<NHTTPResponse> response, NSmartPtr<NData> body)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls;
        if (code < 0)
            fuzzCheck(body == nullptr);
        else
            fuzzCheck(response != nullptr && body != nullptr);
        m_changed.notify_all();
    }
    bool wait(double seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_calls > 0; });
    }
    int calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls = 0;
};

// Whether `domain` (lower case) is `host` or a parent domain of it.
bool fuzzDomainCovers(const std::string& domain, const std::string& host)
{
    if (domain == host)
        return true;
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0
        && host[host.size() - domain.size() - 1] == '.';
}

void fuzzWholeResponses(std::string input)
{
    static FuzzHTTPServer* server = new FuzzHTTPServer();
    int threads = fuzzThreadCount();
    fuzzReplaceAll(input, "@PORT@", std::to_string(server->port()));
    std::vector<std::string> responses = fuzzSplit(input, kFuzzSeparator);
    if (responses.size() > 8)
        responses.resize(8);
    server->arm(responses);
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::shared(jar);
    jar->removeAllCookies();
    NSmartPtr<NHTTPConnectionManager> pool;
    NHTTPConnectionManager::shared(pool);
    pool->removeAll();
    NSmartPtr<NURL> url;
    NURL::withString(fuzzText("http://127.0.0.1:" + std::to_string(server->port()) + "/gw/register").get(), url);
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(url, nullptr, nullptr, nullptr, nullptr, nullptr, request);
    NSmartPtr<FuzzCompletion> completion = NMakeObject<FuzzCompletion>();
    NSmartPtr<NHTTPURLLoader> loader;
    NHTTPURLLoader::create(request.get(), loader);
    loader->setMaximumBodyLength(1 << 20);
    loader->completionListeners().add(completion.get(), &FuzzCompletion::onDone);
    // A server that says nothing more ends the exchange at the time-out.
    loader->start(0.5);
    fuzzCheck(completion->wait(10.0));
    fuzzCheck(completion->calls() == 1);
    // Cookies stored belong to a host that was asked (the request named
    // it in its Host field).
    std::set<std::string> hosts = server->hosts();
    NSmartPtr<NMutableArray> cookies;
    jar->cookies(cookies);
    for (uint64_t i = 0; cookies && i < cookies->count(); ++i) {
        NHTTPCookie* cookie = NCast<NHTTPCookie>(cookies->objectAtIndexNoRetain(i));
        fuzzCheck(cookie != nullptr);
        NSmartPtr<NString> domain;
        cookie->domain(domain);
        fuzzCheck(domain != nullptr);
        std::string name = fuzzCookieDomain(domain.get());
        bool covered = false;
        for (const std::string& host : hosts)
            covered = covered || fuzzDomainCovers(name, host);
        fuzzCheck(covered);
    }
    jar->removeAllCookies();
    pool->removeAll();
    // The connections' threads (one made again on its own thread after a
    // redirect) end before the input does: what they held is given back,
    // so that a leak report after the input means a leak.
    loader = nullptr;
    fuzzCheck(fuzzWaitForThreads(threads));
}

// --- 3: the cookie jar ---

// RFC 6265's path match.
bool fuzzPathMatches(const std::string& cookiePath, const std::string& requestPath)
{
    if (cookiePath == requestPath)
        return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0)
        return false;
    return (!cookiePath.empty() && cookiePath.back() == '/') || requestPath[cookiePath.size()] == '/';
}

void fuzzCookieJar(const std::string& input)
{
    std::vector<std::string> parts = fuzzSplit(input, kFuzzSeparator);
    std::vector<std::string> setLines = fuzzSplit(parts[0], "\n");
    if (setLines.size() < 2 || parts.size() < 2)
        return;
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::create(jar);
    // Host names come from URLs the client reached: no control characters
    // (a zero byte would end the name the jar keeps early).
    auto hostLike = [](const std::string& host) {
        return !host.empty()
            && std::none_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x21; });
    };
    std::string setter = fuzzLower(setLines[0]);
    NSmartPtr<NString> setterHost = fuzzText(setter);
    if (!setterHost || !hostLike(setter))
        return;
    for (size_t i = 1; i < setLines.size() && i < 16; ++i) {
        NSmartPtr<NString> value = fuzzText(setLines[i]);
        if (!value)
            continue;
        NSmartPtr<NHTTPCookie> cookie;
        NHTTPCookie::createWithSetCookie(value.get(), setterHost.get(), NSTR("/dir/page"), cookie);
        if (cookie)
            (void)jar->addCookie(cookie.get(), setterHost.get(), !NHTTPCookieManager::setCookieNamesDomain(value.get()));
    }
    // Every entry stored covers the host that set it.
    NSmartPtr<NMutableArray> stored;
    jar->cookies(stored);
    for (uint64_t i = 0; stored && i < stored->count(); ++i) {
        NSmartPtr<NString> domain;
        NCast<NHTTPCookie>(stored->objectAtIndexNoRetain(i))->domain(domain);
        fuzzCheck(domain != nullptr);
        std::string name = fuzzCookieDomain(domain.get());
        fuzzCheck(fuzzDomainCovers(name, setter));
    }
    // Requests: "host path [s]" a line.
    for (const std::string& line : fuzzSplit(parts[1], "\n")) {
        size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::string host = fuzzLower(line.substr(0, space));
        std::string path = line.substr(space + 1);
        if (!hostLike(host))
            continue;
        bool secure = path.size() >= 2 && path.compare(path.size() - 2, 2, " s") == 0;
        if (secure)
            path.resize(path.size() - 2);
        NSmartPtr<NString> hostText = fuzzText(host), pathText = fuzzText(path);
        if (!hostText || !pathText)
            continue;
        NSmartPtr<NHTTPCookie> match;
        jar->cookieFor(hostText.get(), pathText.get(), secure, match);
        if (!match)
            continue;
        NSmartPtr<NString> domain, cookiePath;
        match->domain(domain);
        match->path(cookiePath);
        fuzzCheck(domain && cookiePath);
        std::string name = fuzzCookieDomain(domain.get());
        fuzzCheck(fuzzDomainCovers(name, host));
        // A cookie without a Path has the setting request's path; one whose
        // Path is empty or not absolute stands for "/", and so does a
        // request path that is not absolute.
        std::string effective = cookiePath->stdString();
        if (effective.empty() || effective[0] != '/')
            effective = "/";
        if (path.empty() || path[0] != '/')
            path = "/";
        fuzzCheck(fuzzPathMatches(effective, path));
        fuzzCheck(secure || !match->isSecure());
    }
}

// --- 4: the gateway's registration answer ---

void fuzzGatewayRegistration(const std::string& input)
{
    size_t newline = input.find('\n');
    if (newline == std::string::npos)
        return;
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::shared(jar);
    jar->removeAllCookies();
    for (const std::string& line : fuzzSplit(input.substr(0, newline), ";;")) {
        NSmartPtr<NString> value = fuzzText(line);
        NSmartPtr<NHTTPCookie> cookie;
        if (value)
            NHTTPCookie::createWithSetCookie(value.get(), NSTR("gw.example"), NSTR("/gw"), cookie);
        if (cookie)
            (void)jar->addCookie(cookie.get(), NSTR("gw.example"), !NHTTPCookieManager::setCookieNamesDomain(value.get()));
    }
    NSmartPtr<NObject> object;
    NPropertyList::withBinaryBytes(input.data() + newline + 1, input.size() - newline - 1, object);
    NDictionary* reply = NCast<NDictionary>(object.get());
    if (!reply) {
        jar->removeAllCookies();
        return;
    }
    static NSmartPtr<QVGSConnection> connection = NMakeObject<QVGSConnection>();
    NSmartPtr<NURL> base;
    NURL::withString(NSTR("https://gw.example/gw"), base);
    NSmartPtr<QVGSMessage> message = NMakeObject<QVGSMessage>(base.get(), nullptr, NSTR("register"), nullptr, true,
        nullptr);
    connection->httpfinish(message.get(), reply);
    jar->removeAllCookies();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    static const bool quietResolver = (NSocketAddressResolverPosix::setLookupForTesting(&fuzzLookup), true);
    (void)quietResolver;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0:
        fuzzProxyAnswer(input, data[0] / 5);
        break;
    case 1:
        fuzzWebSocketAnswer(std::move(input));
        break;
    case 2:
        fuzzWholeResponses(std::move(input));
        break;
    case 3:
        fuzzCookieJar(input);
        break;
    default:
        fuzzGatewayRegistration(input);
        break;
    }
    return 0;
}
