#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NDictionary;
class NIOUDPStream;
class NMutableArray;
class NMutableData;
class NSocket;
class NSocketAddress;
class NSocketEndpoint;
class NString;
class QVHyperUDP;

// How the host's NAT maps UDP ports, as two reflectors see it.
enum QVHyperNATType : int32_t {
    QVHyperNATNone = 0,       // the reported address is the host's own, the port the local one
    QVHyperNATSamePort = 1,   // two reflectors saw the same external port
    QVHyperNATPortRose = 2,   // the port rose by 1 to 3 (sequential mapping)
    QVHyperNATPortFell = 3,   // the port fell by 1 to 3
    QVHyperNATRandom = 4,     // any other port change
    QVHyperNATAddresses = 5,  // the reflectors saw different addresses
    QVHyperNATUnknown = 6,    // no discovery result (the broker's value)
};

// Told of the result: (discovery, NAT type, candidates as NArray of NString).
using QVHyperUDPDoneListeners = NSelectorList<void(NSmartPtr<QVHyperUDP>, int32_t, NSmartPtr<NArray>)>;
using QVHyperUDPFailureListeners = NSelectorList<void(NSmartPtr<QVHyperUDP>)>;

// Finds the host's external UDP address and its NAT's port mapping: binds
// one UDP socket (preferably on a port of the configured range), sends
// binary-property-list probes to the gateway's reflectors one after
// another (at most 10 per reflector, 0.1 s apart) and compares the external
// addresses and ports that two of them report. The result is a NAT type and
// the candidate strings ("udp://ADDRESS:PORT") the broker sends to its peer;
// afterwards the broker takes the bound socket for hole punching.
//
// Lives on the broker's run loop without a lock; the run loop delivers the
// resolutions there, so counting them needs no lock either. Listeners are
// called with the discovery retained.
class QVHyperUDP : public NObject {
    N_CLASS(QVHyperUDP, NObject)
public:
    // `reflectors` (NHostEndpoint, at least one) is copied. With
    // `portsConfigured`, not binding one of `ports` is a failure; otherwise
    // the system's choice of port is taken then.
    QVHyperUDP(NString* session, NArray* reflectors, std::vector<uint16_t> ports, bool portsConfigured,
        double timeout);
    ~QVHyperUDP() override;

    // Resolves every reflector on `runLoop`, then binds and probes.
    void start(NRunLoop* runLoop);
    // Ends all activity without a report; the socket stays bound.
    void stop();
    void stopRepeatTimer() { m_repeatTimer.invalidate(); }

    NSocket* socket() const { return m_socket.get(); }
    NSocketEndpoint* localEndpoint() const { return m_localEndpoint.get(); }

    static void udpCandidate(NSocketAddress* address, int64_t port, NSmartPtr<NString>& out);
    static void tcpCandidate(NSocketAddress* address, int64_t port, NSmartPtr<NString>& out);
    static void wsCandidate(NSocketAddress* address, int64_t port, NSmartPtr<NString>& out);

    QVHyperUDPDoneListeners& doneListeners() { return m_doneListeners; }
    QVHyperUDPFailureListeners& failureListeners() { return m_failureListeners; }

    // Tests: probes sent to each final endpoint.
    std::vector<int64_t> triesForTesting() const { return m_tries; }

private:
    void onResolved(int64_t resolveId, NString* host, NArray* addresses);
    void bindAndStart();
    void sendProbe(uint64_t index);
    void onRepeat(NRunLoop* runLoop, int32_t id);
    void onFailTimer(NRunLoop* runLoop, int32_t id);
    void nextTarget();
    void onDatagram(NSmartPtr<NIOUDPStream> stream, NSmartPtr<NSocketEndpoint> sender, NSmartPtr<NMutableData> data,
        NResult result);
    void readMore();
    // True when the discovery finished.
    bool processReply(uint64_t index);
    void classify(NDictionary* earlier, NDictionary* later, int32_t* type, NSmartPtr<NMutableArray>& candidates);
    void finish(int32_t type, NArray* candidates);
    void fail();

    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NIOUDPStream> m_udpStream;
    NSmartPtr<NMutableArray> m_targets;
    // While resolving, one slot per target (null, or its endpoints);
    // afterwards the final endpoints.
    std::vector<NSmartPtr<NArray>> m_resolved;
    NSmartPtr<NMutableArray> m_endpoints;
    std::vector<NSmartPtr<NDictionary>> m_replies;
    std::vector<int64_t> m_tries;
    NSmartPtr<NString> m_session;
    NSmartPtr<NSocket> m_socket;
    NSmartPtr<NSocketEndpoint> m_localEndpoint;
    int32_t m_currentTarget = 0;
    NRunLoopTimerHandle m_repeatTimer;
    NRunLoopTimerHandle m_failTimer;
    double m_timeout;
    std::vector<int64_t> m_resolveIds;
    int64_t m_resolvedCount = 0;
    std::vector<uint16_t> m_ports;
    bool m_portsConfigured;
    bool m_stopped = false;
    QVHyperUDPDoneListeners m_doneListeners;
    QVHyperUDPFailureListeners m_failureListeners;
};
