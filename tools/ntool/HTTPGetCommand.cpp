// http-get [--proxy URL] [--ca FILE] [--user U:P] URL: fetches the URL with
// the system's URL loader (keep-alive, cookies, chunked and gzip bodies,
// redirects, Basic and Digest authentication, TLS). The body goes to
// standard output, the status line and the header fields to standard
// error. A failed exchange, a body cut short included, exits with the
// result code's magnitude (for example 103 for an early end).
//
// --proxy takes "socks5://[user:password@]host:port", "socks4://host:port"
// or "http://[user:password@]host:port"; --ca names the PEM file of the
// certificate authorities to trust instead of the system's.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPAuthChallenge.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NHTTPURLLoader.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "tools/ntool/NToolCommand.h"

namespace {

class HTTPGetAnswer : public NObject {
    N_CLASS(HTTPGetAnswer, NObject)
public:
    void done(NSmartPtr<NHTTPURLLoader>, int32_t code, NSmartPtr<NHTTPResponse> response, NSmartPtr<NData> body)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_code = code;
        m_response = response;
        m_body = body;
        m_done = true;
        m_changed.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_done; });
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    int32_t m_code = 0;
    NSmartPtr<NHTTPResponse> m_response;
    NSmartPtr<NData> m_body;
};

NSmartPtr<NString> httpGetText(const std::string& text)
{
    NSmartPtr<NString> out;
    NString::withCString(text.c_str(), out);
    return out;
}

std::string httpGetString(NString* text)
{
    return text ? text->stdString() : std::string();
}

// The proxy settings for a proxy URL; null when it does not parse.
void httpGetProxy(const std::string& text, NSmartPtr<NProxySettings>& out)
{
    out = nullptr;
    NSmartPtr<NURL> url;
    NURL::withString(httpGetText(text), url);
    if (!url)
        return;
    NSmartPtr<NString> scheme, host, user, password;
    NSmartPtr<NNumber> port;
    url->scheme(scheme);
    url->host(host);
    url->port(port);
    url->user(user);
    url->password(password);
    std::string kind = httpGetString(scheme);
    if (!host || !port)
        return;
    NSmartPtr<NProxySettingsCustom> settings(new NProxySettingsCustom());
    auto add = [&](const char* name) {
        NSmartPtr<NProxyInfo> proxy;
        NProxyInfo::create(httpGetText(name), host, port->int64Value(), user, password, proxy);
        settings->addProxy(proxy);
    };
    if (kind == "http" || kind == "https") {
        add("http");
        add("https");
    } else if (kind == "socks5" || kind == "socks") {
        add("socks");
    } else if (kind == "socks4") {
        add("socks4");
        add("*");
    } else {
        return;
    }
    out = settings.get();
}

void httpGetPrintHead(NHTTPResponse* response)
{
    NSmartPtr<NString> version, phrase;
    response->version(version);
    response->reasonPhrase(phrase);
    std::fprintf(stderr, "%s %d %s\n", httpGetString(version).c_str(), response->statusCode(),
        httpGetString(phrase).c_str());
    NSmartPtr<NHTTPHeader> header;
    response->header(header);
    NSmartPtr<NMutableDictionary> fields;
    header->fields(fields);
    NSmartPtr<NMutableArray> names;
    fields->allKeys(names);
    for (uint64_t i = 0; names && i < names->count(); ++i) {
        NString* name = NCast<NString>(names->objectAtIndexNoRetain(i));
        NSmartPtr<NString> value;
        fields->stringForKey(name, value);
        std::fprintf(stderr, "%s: %s\n", httpGetString(name).c_str(), httpGetString(value).c_str());
    }
    std::fprintf(stderr, "\n");
}

int httpGetUsage()
{
    std::fprintf(stderr, "usage: ntool http-get [--proxy URL] [--ca FILE] [--user U:P] URL\n");
    return 2;
}

int httpGetCommand(int argc, char** argv)
{
    std::string proxyText, ca, userPassword, target;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if ((argument == "--proxy" || argument == "--ca" || argument == "--user") && i + 1 < argc) {
            std::string& slot = argument == "--proxy" ? proxyText : argument == "--ca" ? ca : userPassword;
            slot = argv[++i];
        } else if (!argument.empty() && argument[0] != '-' && target.empty()) {
            target = argv[i];
        } else {
            return httpGetUsage();
        }
    }
    if (target.empty())
        return httpGetUsage();
    if (!ca.empty())
        setenv("SSL_CERT_FILE", ca.c_str(), 1);
    NSmartPtr<NURL> url;
    NURL::withString(httpGetText(target), url);
    if (!url) {
        std::fprintf(stderr, "ntool http-get: not a URL: %s\n", target.c_str());
        return 2;
    }
    if (!proxyText.empty()) {
        NSmartPtr<NProxySettings> settings;
        httpGetProxy(proxyText, settings);
        if (!settings) {
            std::fprintf(stderr, "ntool http-get: not a proxy URL: %s\n", proxyText.c_str());
            return 2;
        }
        NProxySettings::setCurrent(settings);
    }
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(url, nullptr, nullptr, nullptr, nullptr, nullptr, request);
    NSmartPtr<NHTTPURLLoader> loader;
    NHTTPURLLoader::create(request, loader);
    if (!userPassword.empty()) {
        size_t colon = userPassword.find(':');
        if (colon == std::string::npos)
            return httpGetUsage();
        NSmartPtr<NHTTPCredential> credential;
        NHTTPCredential::create(httpGetText(userPassword.substr(0, colon)), httpGetText(userPassword.substr(colon + 1)),
            credential);
        loader->setCredential(credential);
    }
    NSmartPtr<HTTPGetAnswer> answer(new HTTPGetAnswer());
    loader->completionListeners().add(answer.get(), &HTTPGetAnswer::done);
    loader->start(30.0);
    answer->wait();
    if (answer->m_response)
        httpGetPrintHead(answer->m_response);
    if (answer->m_code < 0) {
        std::fprintf(stderr, "ntool http-get: failed with %d (%s)\n", answer->m_code, NResultText(answer->m_code));
        NProxySettings::setCurrent(nullptr);
        int status = -answer->m_code;
        return status > 255 || status == 0 ? 1 : status;
    }
    if (answer->m_body && answer->m_body->length())
        std::fwrite(answer->m_body->bytes(), 1, size_t(answer->m_body->length()), stdout);
    std::fflush(stdout);
    NProxySettings::setCurrent(nullptr);
    return 0;
}

NToolCommandRegistration gHTTPGetCommand { "http-get",
    "[--proxy URL] [--ca FILE] [--user U:P] URL: fetch with the URL loader, body to stdout, head to stderr",
    httpGetCommand };

} // namespace
