#pragma once

#include "ZuShared/net/NProxySettings.h"

// The system's proxy settings on Linux, from the environment as curl and
// most programs read it, afresh at every question:
//   http_proxy                  the HTTP candidate (scheme "http");
//   https_proxy, HTTPS_PROXY    the HTTPS candidate (scheme "https");
//   all_proxy, ALL_PROXY        the SOCKS candidate when its URL's scheme is
//                               socks, socks5 or socks5h (answered as
//                               "socks") or socks4 or socks4a ("socks4").
// A value without "scheme://" is taken as an HTTP URL. A candidate needs a
// host and a port. Only the SOCKS candidate carries a password, from the
// URL's user information (percent-decoded, as is the user name); the HTTP
// and HTTPS candidates carry the user name alone. The uppercase HTTP_PROXY
// is not read: a CGI program's environment sets it from a request header.
//
// Choice by scheme: "http" and "ws" take the HTTP candidate; "https" and
// "wss" the HTTPS one; anything else, and a scheme whose candidate is
// missing, the SOCKS candidate or none. no_proxy is not read: the connector
// keeps local hosts away from every proxy.
class NProxySettingsLinux : public NProxySettings {
    N_CLASS(NProxySettingsLinux, NProxySettings)
public:
    NProxySettingsLinux();
    ~NProxySettingsLinux() override;

    void proxyFor(NString* scheme, NSmartPtr<NProxyInfo>& out) override;
    bool isSystem() override { return true; }

    // The candidate that an environment value names for `kind` ("http",
    // "https" or "socks"), or null; exposed for the tests of the parsing.
    static void candidateFromValue(const char* value, const char* kind, NSmartPtr<NProxyInfo>& out);
};
