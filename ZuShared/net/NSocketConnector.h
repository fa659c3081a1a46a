#pragma once

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"

// Declarations only: the networking layer defines this class.

class NHostEndpoint;
class NInputStream;
class NOutputStream;
class NSocketFactory;

// Turns a host name and a port into a connected pair of streams, directly or
// through a proxy.
class NSocketConnector : public NObject, public MCancellable {
    N_CLASS(NSocketConnector, NObject, MCancellable)
public:
    // No proxy, nothing pending.
    static void create(NSmartPtr<NSocketConnector>& out);
    // The proxy to connect through, or null for a direct connection.
    void setProxy(NProxyInfo* proxy);
    // Resolves the host, then connects to the proxy (when one is set and the
    // host is not local) and runs its handshake, or connects directly trying
    // the addresses in turn, each with the time limit. 0; -3 when cancelled;
    // -1500 when the name does not resolve; -700 when the proxy fails;
    // otherwise the socket's failure.
    NResult connect(NHostEndpoint* target, NSocketFactory* socketFactory, double seconds);
    // The streams of the connection (through the proxy after a handshake),
    // retained; null before success.
    void inputStream(NSmartPtr<NInputStream>& out);
    void outputStream(NSmartPtr<NOutputStream>& out);
    // Ends a connect in progress, which then answers -3.
    void cancel() override;
};
