#include "ZuShared/net/NProxySettingsLinux.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"

#define kModule "NProxySettingsLinux"

N_REGISTER_CLASS(NProxySettingsLinux, NProxySettings, 1);

namespace {

// The first of the variables that is set and not empty.
const char* proxyEnvironmentValue(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return nullptr;
}

void proxyDecoded(NSmartPtr<NString>& text)
{
    if (!text)
        return;
    NSmartPtr<NString> decoded;
    text->stringByReplacingPercentEscapes(decoded);
    if (decoded)
        text = decoded;
}

// The answer's scheme for a SOCKS URL's scheme; null for any other.
const char* proxySocksScheme(const std::string& urlScheme)
{
    if (urlScheme == "socks" || urlScheme == "socks5" || urlScheme == "socks5h")
        return "socks";
    if (urlScheme == "socks4" || urlScheme == "socks4a")
        return "socks4";
    return nullptr;
}

} // namespace

NProxySettingsLinux::NProxySettingsLinux() = default;
NProxySettingsLinux::~NProxySettingsLinux() = default;

void NProxySettingsLinux::candidateFromValue(const char* value, const char* kind, NSmartPtr<NProxyInfo>& out)
{
    out = nullptr;
    if (!value || !*value || !kind)
        return;
    std::string text = value;
    if (text.find("://") == std::string::npos)
        text = "http://" + text;
    NSmartPtr<NString> string;
    NString::withCString(text.c_str(), string);
    NSmartPtr<NURL> url;
    if (string)
        NURL::withString(string, url);
    if (!url) {
        NLog(kModule, nullptr, 2, "proxy setting for %s is no URL, ignored", kind);
        return;
    }
    NSmartPtr<NString> urlScheme;
    url->scheme(urlScheme);
    std::string scheme = urlScheme ? urlScheme->stdString() : std::string();
    for (char& c : scheme)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const char* answerScheme = kind;
    if (!std::strcmp(kind, "socks")) {
        answerScheme = proxySocksScheme(scheme);
        if (!answerScheme) {
            NLog(kModule, nullptr, 3, "all_proxy is no SOCKS proxy, ignored");
            return;
        }
    }
    NSmartPtr<NString> host;
    url->host(host);
    NSmartPtr<NNumber> port;
    url->port(port);
    if (!host || !host->length() || !port)
        return;
    NSmartPtr<NString> user;
    url->user(user);
    proxyDecoded(user);
    NSmartPtr<NString> password;
    if (!std::strcmp(kind, "socks") && user) {
        url->password(password);
        proxyDecoded(password);
    }
    NSmartPtr<NString> schemeString;
    NString::withCString(answerScheme, schemeString);
    NProxyInfo::create(schemeString, host, port->int64Value(), user, password, out);
}

void NProxySettingsLinux::proxyFor(NString* scheme, NSmartPtr<NProxyInfo>& out)
{
    out = nullptr;
    if (scheme && (scheme->isEqual(NSTR("http")) || scheme->isEqual(NSTR("ws")))) {
        candidateFromValue(proxyEnvironmentValue({ "http_proxy" }), "http", out);
        if (out)
            return;
    } else if (scheme && (scheme->isEqual(NSTR("https")) || scheme->isEqual(NSTR("wss")))) {
        candidateFromValue(proxyEnvironmentValue({ "https_proxy", "HTTPS_PROXY" }), "https", out);
        if (out)
            return;
    }
    candidateFromValue(proxyEnvironmentValue({ "all_proxy", "ALL_PROXY" }), "socks", out);
}
