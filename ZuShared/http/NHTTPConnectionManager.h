#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

class NHostEndpoint;
class NInputStream;
class NMutableArray;
class NOutputStream;
class NSocket;

// What a pooled connection carries its requests over. A request is only
// ever sent over a connection of its own kind: an https request never goes
// out on a plain connection to the same host and port, nor on one whose
// server certificate was not checked when this request wants it checked.
enum class NHTTPEntrySecurity : uint8_t {
    Plain,
    TLS,
    TLSWithoutVerification,
};

// One open transport connection of the HTTP client: its streams (socket, or
// TLS over it), the host and port it was opened for, the proxy it goes
// through and whether requests on it carry the absolute URL (an HTTP
// proxy). Held by one client connection while in use, or idle in the pool.
class NHTTPConnectionEntry : public NObject {
    N_CLASS(NHTTPConnectionEntry, NObject)
public:
    NHTTPConnectionEntry(NHostEndpoint* key, NProxyInfo* proxy, NInputStream* input, NOutputStream* output,
        bool absoluteForm, NHTTPEntrySecurity security);
    ~NHTTPConnectionEntry() override;

    void key(NSmartPtr<NHostEndpoint>& out) const;
    void proxy(NSmartPtr<NProxyInfo>& out) const;
    void inputStream(NSmartPtr<NInputStream>& out) const;
    void outputStream(NSmartPtr<NOutputStream>& out) const;
    bool absoluteForm() const { return m_absoluteForm; }
    NHTTPEntrySecurity security() const { return m_security; }
    // The socket under the input stream, or null when the stream has none.
    void socket(NSmartPtr<NSocket>& out);
    // Sets the last use to now (the pool's clock).
    void touch();
    double lastUse() const { return m_lastUse; }
    // Whether the entry serves this host, port, proxy and security.
    bool serves(NHostEndpoint* key, NProxyInfo* proxy, NHTTPEntrySecurity security) const;

private:
    NSmartPtr<NHostEndpoint> m_key;
    NSmartPtr<NProxyInfo> m_proxy;
    double m_lastUse = 0;
    NSmartPtr<NInputStream> m_input;
    NSmartPtr<NOutputStream> m_output;
    bool m_absoluteForm;
    NHTTPEntrySecurity m_security;
};

// The pool of idle keep-alive connections of the HTTP client: a client
// connection takes one for its host, port, proxy and security before connecting and
// returns it after a complete exchange. An idle connection is reused for up
// to 60 seconds after its return; an older one is closed when a later take
// meets it. The oldest matching entry is taken first.
//
// Its lock guards the entries; it is never held while a transport is used.
// A class-factory singleton; any thread may call it.
class NHTTPConnectionManager : public NObject {
    N_CLASS(NHTTPConnectionManager, NObject)
public:
    // How long an idle connection stays usable.
    static constexpr double kIdleSeconds = 60.0;

    NHTTPConnectionManager();
    ~NHTTPConnectionManager() override;
    static void shared(NSmartPtr<NHTTPConnectionManager>& out);

    // An idle entry for the host, port, proxy and security, taken out of the
    // pool; null when there is none.
    void takeConnection(NHostEndpoint* key, NProxyInfo* proxy, NHTTPEntrySecurity security,
        NSmartPtr<NHTTPConnectionEntry>& out);
    void putConnection(NHTTPConnectionEntry* entry);
    uint64_t idleCount();
    // Closes every idle connection.
    void removeAll();

    // The pool's clock in seconds (monotonic); replaceable for tests (null
    // restores it).
    using Clock = double (*)();
    static void setClock(Clock clock);
    static double now();

private:
    NMutexInlineRec m_mutex;
    NSmartPtr<NMutableArray> m_entries;
};
