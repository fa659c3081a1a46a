#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NHostEndpoint;
class NInputStream;
class NMutableArray;
class NOutputStream;
class NProxyClient;
class NRunLoop;
class NSocket;
class NSocketAddressResolver;
class NSocketConnector;
class NSocketFactory;
class NString;

// Called once with (connector, result) when an asynchronous connect ends.
using NSocketConnectorCompletion = NSelectorBase<void(NSmartPtr<NSocketConnector>, NResult)>;

// Turns a host name and a port into a connected pair of streams, directly or
// through a proxy. A host that is local (a numeric loopback address, or
// "localhost" in any case) never goes through the proxy; for any other host
// with a proxy set, the connector connects to the proxy and runs the
// handshake of the proxy client that handles the proxy's scheme (the
// connection goes direct when none does).
//
// Two modes, one connection per connector:
// - connect() blocks: it resolves the name and tries the addresses one
//   after another, each with the time limit; cancel() from another thread
//   ends it with -3.
// - connectAsync() runs on a run loop: the name is resolved on a resolver
//   thread and the answer handled on the loop's thread, where a connection
//   to every address starts at once; the first to connect wins and the
//   others are closed. The completion runs on the loop's thread, once,
//   unless stopAsync() came first. There is no time limit: a caller that
//   needs one runs a timer and calls stopAsync().
//
// The recursive mutex guards every member; it is released while the blocking
// mode waits and around the completion.
class NSocketConnector : public NObject, public MCancellable {
    N_CLASS(NSocketConnector, NObject, MCancellable)
public:
    NSocketConnector();
    ~NSocketConnector() override;

    // No proxy, nothing pending.
    static void create(NSmartPtr<NSocketConnector>& out);
    // The proxy to connect through, or null for a direct connection.
    void setProxy(NProxyInfo* proxy);
    void proxy(NSmartPtr<NProxyInfo>& out);
    // Resolves the host, then connects to the proxy (when one is set and the
    // host is not local) and runs its handshake, or connects directly trying
    // the addresses in turn, each with the time limit. 0; -3 when cancelled;
    // -1500 when the name does not resolve; -700 when no address of the
    // proxy connects; the handshake's code; otherwise the last attempt's
    // failure. The sockets come from `socketFactory` when one is given.
    NResult connect(NHostEndpoint* target, NSocketFactory* socketFactory, double seconds);
    // Starts the asynchronous connect: 0; -1 when this connector already
    // served one; the run loop's failure to start a resolve.
    NResult connectAsync(NRunLoop* runLoop, NString* host, int64_t port,
        NSmartPtr<NSocketConnectorCompletion> completion, NSocketFactory* socketFactory);
    // Abandons the asynchronous connect without calling the completion; the
    // connector cannot start again.
    void stopAsync();
    // The streams of the connection (through the proxy after a handshake),
    // retained; null before success.
    void inputStream(NSmartPtr<NInputStream>& out);
    void outputStream(NSmartPtr<NOutputStream>& out);
    // Ends a blocking connect in progress, which then answers -3.
    void cancel() override;

    // A numeric loopback address, or "localhost" in any case.
    static bool isLocalHost(NString* host);

private:
    // Picks the proxy client for a non-local host (the mutex held); true
    // when the connection goes through it.
    bool chooseProxyClient(NString* host);
    void makeSocket(int32_t addressType, NSmartPtr<NSocket>& out);
    void makeStreams(NSocket* socket);
    void onResolved(int64_t resolveId, NString* host, NArray* addresses);
    void onSocketConnected(NSmartPtr<NSocket> socket, NResult result);
    void onProxyDone(NResult result);
    // Takes the completion out and calls it without the mutex.
    void complete(int32_t code);

    NMutexInlineRec m_mutex;
    NSmartPtr<NSocket> m_socket;
    NSmartPtr<NSocketConnectorCompletion> m_completion;
    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NSocketAddressResolver> m_resolver;
    int64_t m_resolveId = -1;
    NSmartPtr<NString> m_targetHost;
    int64_t m_targetPort = 0;
    NSmartPtr<NMutableArray> m_pendingSockets;
    NSmartPtr<NSocketFactory> m_socketFactory;
    NSmartPtr<NProxyInfo> m_proxy;
    NSmartPtr<NProxyClient> m_proxyClient;
    NSmartPtr<NInputStream> m_inputStream;
    NSmartPtr<NOutputStream> m_outputStream;
    bool m_cancelled = false;
};
