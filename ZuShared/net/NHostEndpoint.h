#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NString;

// A host name (or a numeric address as text) and a port, before resolution:
// what the connector, the proxy clients, the HTTP client and the websocket
// client are asked to reach. An immutable value, shared freely. Equal to
// another NHostEndpoint with an equal host string (exact, case included) and
// an equal port; the key of the HTTP connection pool.
class NHostEndpoint : public NObject {
    N_CLASS(NHostEndpoint, NObject)
public:
    NHostEndpoint(NString* host, int64_t port);
    ~NHostEndpoint() override;
    static void create(NString* host, int64_t port, NSmartPtr<NHostEndpoint>& out);

    void host(NSmartPtr<NString>& out) const;
    NString* hostNoRetain() const { return m_host.get(); }
    int64_t port() const { return m_port; }

    bool isEqual(NObject* other) override;
    // The host's hash exclusive-or the port.
    uint64_t hash() override;
    // The host, ":" and the port.
    void description(NSmartPtr<NString>& out) override;

private:
    NSmartPtr<NString> m_host;
    int64_t m_port;
};
