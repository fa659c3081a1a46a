#pragma once

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"

class NMutableArray;
class NString;

// Which proxy to connect through for a URL scheme. One instance may be
// installed as the process-wide current settings, which every connection
// about to be made asks; the socket connector keeps local hosts away from
// any proxy itself. The current-settings pointer is guarded by a global
// mutex; the settings themselves are filled before they are installed and
// only read afterwards, so any thread may ask them.
class NProxySettings : public NObject {
    N_CLASS(NProxySettings, NObject)
public:
    ~NProxySettings() override;

    // The process-wide current settings, retained; null when none are set.
    static void current(NSmartPtr<NProxySettings>& out);
    // Installs `settings` (or none) as the current settings.
    static void setCurrent(NProxySettings* settings);
    // The system's settings: the first implementation registered under
    // "NProxySettings", or null.
    static void newInstance(NSmartPtr<NProxySettings>& out);

    // The proxy for the scheme ("http", "https", "ws", "wss", "tcp" ...),
    // retained, or null for a direct connection.
    virtual void proxyFor(NString* scheme, NSmartPtr<NProxyInfo>& out) = 0;
    // True for the system's settings, false for a custom list.
    virtual bool isSystem() = 0;
};

// A list of proxies: for a scheme the first entry with exactly that scheme,
// else the last entry whose scheme is "*" or "socks", else none.
class NProxySettingsCustom : public NProxySettings {
    N_CLASS(NProxySettingsCustom, NProxySettings)
public:
    NProxySettingsCustom();
    ~NProxySettingsCustom() override;

    void addProxy(NProxyInfo* proxy);
    void proxyFor(NString* scheme, NSmartPtr<NProxyInfo>& out) override;
    bool isSystem() override { return false; }

private:
    NSmartPtr<NMutableArray> m_proxies;
};
