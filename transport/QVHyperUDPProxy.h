#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NRunLoop.h"

class NArray;
class NIOUDPStream;
class NSocket;

// The host's end for the tunnel service's UDP proxy entry points: a UDP
// socket of its own with a datagram stream over it, and a tick every 0.1 s
// over the entry points. The proxy
// exchange itself is not defined, so a tick sends nothing; nothing creates
// one yet. Lives on the run loop given to start().
class QVHyperUDPProxy : public NObject {
    N_CLASS(QVHyperUDPProxy, NObject)
public:
    // `proxyEndpoints` (an array of NSocketEndpoint) is retained; a new,
    // unbound IPv4 UDP socket and a datagram stream over it are made.
    explicit QVHyperUDPProxy(NArray* proxyEndpoints);
    ~QVHyperUDPProxy() override;

    // Ticks once at once, then every 0.1 s on `runLoop` (tag "UDPProxy")
    // until the proxy goes.
    void start(NRunLoop* runLoop);
    // Walks the entry points.
    void tick();

    void socket(NSmartPtr<NSocket>& out);
    // The datagram stream over the socket; it reads nothing until someone
    // starts it.
    void udpStream(NSmartPtr<NIOUDPStream>& out);
    // Tests: the ticks so far and the entry points the last one walked.
    uint64_t ticksForTesting() const { return m_ticks; }
    uint64_t endpointsWalkedForTesting() const { return m_endpointsWalked; }

private:
    void timerFired(NRunLoop* runLoop, int32_t id);

    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NArray> m_proxyEndpoints;
    NSmartPtr<NSocket> m_socket;
    NSmartPtr<NIOUDPStream> m_udpStream;
    NRunLoopTimerHandle m_repeatTimer;
    uint64_t m_ticks = 0;
    uint64_t m_endpointsWalked = 0;
};
