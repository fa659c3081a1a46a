#pragma once

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"

// Declarations only: the networking layer defines these classes, the
// system's settings among them.

class NString;

// Which proxy to connect through for a URL scheme.
class NProxySettings : public NObject {
    N_CLASS(NProxySettings, NObject)
public:
    // The process-wide current settings, retained; null when none are set.
    static void current(NSmartPtr<NProxySettings>& out);
    // The proxy for the scheme ("http", "https", "ws", "wss" ...), retained,
    // or null for a direct connection.
    virtual void proxyFor(NString* scheme, NSmartPtr<NProxyInfo>& out) = 0;
    // True for the system's settings, false for a custom list.
    virtual bool isSystem() = 0;
};

// A list of proxies: for a scheme the first entry with exactly that scheme,
// else the last entry whose scheme is "*" or "socks", else none.
class NProxySettingsCustom : public NProxySettings {
    N_CLASS(NProxySettingsCustom, NProxySettings)
};
