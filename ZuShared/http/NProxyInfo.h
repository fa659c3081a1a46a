#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NString;

// One proxy server: its kind as a scheme word ("http", "https", "socks",
// "socks4", "socks5", or "*" in a custom list), where it is and the
// credentials to use. An immutable value shared freely between threads: the
// proxy settings hand one out per URL scheme, the socket connector connects
// through it, the proxy clients pick themselves by its scheme and the HTTP
// connection pool compares it before reusing a connection.
class NProxyInfo : public NObject {
    N_CLASS(NProxyInfo, NObject)
public:
    // User and password may be null.
    NProxyInfo(NString* scheme, NString* host, int64_t port, NString* user, NString* password);
    ~NProxyInfo() override;

    static void create(NString* scheme, NString* host, int64_t port, NString* user, NString* password,
        NSmartPtr<NProxyInfo>& out);

    void scheme(NSmartPtr<NString>& out) const;
    void host(NSmartPtr<NString>& out) const;
    int64_t port() const { return m_port; }
    void user(NSmartPtr<NString>& out) const;
    void password(NSmartPtr<NString>& out) const;

    // True for another NProxyInfo with equal scheme, host, port, user and
    // password (two absent strings are equal, an absent and a present one
    // are not). The hash stays the identity hash: nothing keeps proxies in
    // hashed collections.
    bool isEqual(NObject* other) override;
    // "<NProxyInfo: scheme:host:port has user, has pass>", with "(null)" for
    // an absent or empty user or password. Never shows either value, so it
    // can go into log lines.
    void description(NSmartPtr<NString>& out) override;

private:
    NSmartPtr<NString> m_scheme;
    NSmartPtr<NString> m_host;
    int64_t m_port;
    NSmartPtr<NString> m_user;
    NSmartPtr<NString> m_password;
};
