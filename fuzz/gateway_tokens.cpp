// fuzz-link: zu_transport
// The gateway's token answers as the host's gateway client takes them, from
// a server on loopback. Byte 0 picks the part (modulo 2), the rest are the
// server's whole HTTP responses, separated by "@@@@\n", one per request (a
// redirect asks again, "@PORT@" stands for the server's port; an empty one
// drops the connection), then the connection closes:
// 0. the data centre's bearer token (QVGSCloudAccess): the security-token
//    request, then the access-token request with the security token as its
//    assertion. It reports exactly once; success carries a token that is
//    not empty and follows an access-token request that carried an
//    assertion;
// 1. the refresh of an expired access token (QVGSConnection): a
//    registration answer says the login expired, the client asks the token
//    service named in it (byte 0's second bit: the first line of the input
//    is that address instead of the server's) with the tokens it holds.
//    The refresh ends in exactly one way: new tokens (the listeners hear it
//    once), a wrong login, or a reconnect later; a refresh that did not
//    succeed keeps the refresh token and gives up the expired access token.
// Each input waits for the threads it started (the exchanges) to end, so
// that a leak report after it means a leak.

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPConnectionManager.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketAddressResolver.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzHTTPServer.h"
#include "fuzz/FuzzSupport.h"
#include "transport/QVGSCloudAccess.h"
#include "transport/QVGSConnection.h"
#include "transport/QVGSMessage.h"

namespace {

const std::string kFuzzSeparator = "@@@@\n";
// Long enough for any exchange with the loopback server, which ends every
// connection within a few seconds; an exchange still open then is a fault.
constexpr double kFuzzWait = 20.0;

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

// Every name is the loopback address: redirects to any host come back to
// the server (or to a closed port).
void fuzzLookup(const std::string&, NSmartPtr<NArray>& out)
{
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(NSTR("127.0.0.1"), address);
    NArray::withObject(address.get(), out);
}

FuzzHTTPServer& fuzzServer()
{
    static FuzzHTTPServer* server = new FuzzHTTPServer();
    return *server;
}

std::string fuzzServerURL(const char* path)
{
    return "http://127.0.0.1:" + std::to_string(fuzzServer().port()) + path;
}

// Arms the server with the responses of `input` (at most eight).
void fuzzArm(std::string input)
{
    fuzzReplaceAll(input, "@PORT@", std::to_string(fuzzServer().port()));
    std::vector<std::string> responses = fuzzSplit(input, kFuzzSeparator);
    if (responses.size() > 8)
        responses.resize(8);
    fuzzServer().arm(responses);
}

// --- 0: the data centre's bearer token ---

class FuzzCloudResult : public NObject {
    N_CLASS(FuzzCloudResult, NObject)
public:
    void onResult(int32_t code, NString* token)
    {
        ++calls;
        lastCode = code;
        lastToken = token;
    }
    int calls = 0;
    int32_t lastCode = 1;
    NSmartPtr<NString> lastToken;
};

void fuzzCloudAccess(const std::string& input)
{
    fuzzArm(input);
    NSmartPtr<NURL> base;
    NURL::withString(fuzzText(fuzzServerURL("/acc")).get(), base);
    NSmartPtr<QVGSCloudAccess> access = NMakeObject<QVGSCloudAccess>(base.get(), NSTR("id"), NSTR("secret"));
    NSmartPtr<FuzzCloudResult> result = NMakeObject<FuzzCloudResult>();
    access->resultListeners.add(result.get(), &FuzzCloudResult::onResult);
    access->start();
    fuzzCheck(NMainRunLoop::shared()->runUntil([&] { return result->calls > 0; }, kFuzzWait));
    // Nothing more arrives afterwards.
    NMainRunLoop::shared()->runFor(0.0);
    fuzzCheck(result->calls == 1);
    fuzzCheck(result->lastCode == 0 || result->lastCode == -1);
    fuzzCheck((result->lastCode == 0) == (result->lastToken != nullptr));
    std::vector<FuzzHTTPServer::Request> requests = fuzzServer().requests();
    fuzzCheck(!requests.empty());
    fuzzCheck(requests[0].line == "POST /acc/api/2/idp/token/ HTTP/1.1");
    fuzzCheck(requests[0].body == "grant_type=client_credentials");
    if (result->lastCode != 0)
        return;
    // A bearer token is never empty, and it answers the exchange of a
    // security token for it.
    fuzzCheck(result->lastToken->length() > 0);
    bool exchanged = false;
    for (const FuzzHTTPServer::Request& request : requests) {
        exchanged = exchanged
            || (request.line == "POST /acc/bc/idp/token HTTP/1.1" && request.body.rfind("assertion=", 0) == 0
                && request.body.size() > std::string("assertion=").size()
                    + std::string("&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer").size());
    }
    fuzzCheck(exchanged);
}

// --- 1: the refresh of an expired access token ---

class FuzzTokenListener : public NObject {
    N_CLASS(FuzzTokenListener, NObject)
public:
    void onTokens() { ++calls; }
    int calls = 0;
};

void fuzzRefresh(const std::string& input, bool namedService)
{
    std::string answers = input;
    std::string service = fuzzServerURL("/gw/token");
    if (namedService) {
        size_t newline = input.find('\n');
        if (newline == std::string::npos)
            return;
        service = input.substr(0, newline);
        fuzzReplaceAll(service, "@PORT@", std::to_string(fuzzServer().port()));
        answers = input.substr(newline + 1);
    }
    NSmartPtr<NString> serviceText = fuzzText(service);
    if (!serviceText)
        return;
    fuzzArm(answers);
    NSmartPtr<QVGSConnection> connection = NMakeObject<QVGSConnection>();
    NSmartPtr<NURL> gateway;
    NURL::withString(fuzzText(fuzzServerURL("/gw")).get(), gateway);
    fuzzCheck(connection->configure(gateway.get(), NSTR("com.example.host"), NSTR("Host"), NSTR("1.0"), 0, nullptr,
                  NSTR("hw-1"), NSTR("sw-1"), nullptr)
        == 0);
    // Delayed starts are not run: the refresh's own outcome is what counts.
    connection->setScheduler([](NSmartPtr<NSelector>, double) { });
    NSmartPtr<FuzzTokenListener> tokens = NMakeObject<FuzzTokenListener>();
    connection->tokenListeners.add(tokens.get(), &FuzzTokenListener::onTokens);
    connection->setTokens(NSTR("AT-1"), NSTR("RT-1"));

    // The registration answer: the login expired; the token service's
    // address comes with it.
    NSmartPtr<NMutableDictionary> tokenInfo, reply;
    NMutableDictionary::create(tokenInfo);
    tokenInfo->setObjectForKey(serviceText, NSTR("token"));
    NMutableDictionary::create(reply);
    reply->setObjectForKey(NSTR("session-1"), NSTR("session_id"));
    NSmartPtr<NNumber> expired;
    NNumber::withInt(-1, expired);
    reply->setObjectForKey(expired, NSTR("login_status"));
    reply->setObjectForKey(tokenInfo, NSTR("token_info"));
    NSmartPtr<QVGSMessage> message = NMakeObject<QVGSMessage>(gateway.get(), nullptr, NSTR("register"), nullptr, true,
        nullptr);
    connection->httpfinish(message.get(), reply);
    bool asked = connection->isRefreshingTokens();
    fuzzCheck(NMainRunLoop::shared()->runUntil([&] { return !connection->isRefreshingTokens(); }, kFuzzWait));
    int ways = (tokens->calls > 0) + (connection->loginState() == kQVGSLoginStateWrongLogin)
        + connection->isWaitingForReconnect();
    fuzzCheck(tokens->calls <= 1);
    NSmartPtr<NString> access, refresh;
    connection->accessToken(access);
    connection->refreshToken(refresh);
    if (tokens->calls == 0) {
        fuzzCheck(ways == 1);
        fuzzCheck(refresh && refresh->stdString() == "RT-1");
        fuzzCheck(access == nullptr);
    }
    connection->stop();
    std::vector<FuzzHTTPServer::Request> requests = fuzzServer().requests();
    if (!namedService) {
        // The client's own service: it was asked, with the tokens held.
        fuzzCheck(asked);
        fuzzCheck(!requests.empty());
        const std::string& line = requests[0].line;
        fuzzCheck(line.rfind("GET /gw/token?", 0) == 0);
        for (const char* part : { "access_token=AT-1", "refresh_token=RT-1", "grant_type=refresh_token" })
            fuzzCheck(line.find(part) != std::string::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    if (size < 1)
        return 0;
    static const bool quietResolver = (NSocketAddressResolverPosix::setLookupForTesting(&fuzzLookup), true);
    (void)quietResolver;
    fuzzServer();
    int threads = fuzzThreadCount();
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0)
        fuzzCloudAccess(input);
    else
        fuzzRefresh(input, (data[0] & 2) != 0);
    // Kept connections go, and with them their threads.
    NSmartPtr<NHTTPConnectionManager> pool;
    NHTTPConnectionManager::shared(pool);
    pool->removeAll();
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::shared(jar);
    jar->removeAllCookies();
    fuzzCheck(fuzzWaitForThreads(threads));
    // What the exchanges left for the main thread is delivered now.
    NMainRunLoop::shared()->runFor(0.0);
    return 0;
}
