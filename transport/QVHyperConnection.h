#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"

class NAESCryptorECB;
class NArray;
class NData;
class NDictionary;
class NIOPlistStream;
class NIOStream;
class NInputStream;
class NMutableArray;
class NMutableData;
class NMutableDictionary;
class NOutputStream;
class NServerSocket;
class NSocket;
class NSocketEndpoint;
class NSocketNUDP;
class NString;
class QVHyperConnection;
class QVHyperMessage;
class QVHyperNATPunch;
class QVHyperP2P;
class QVHyperPeerInfo;
class QVHyperProto;
class QVHyperSettings;
class QVHyperUDP;

// The path a broker established.
enum QVHyperMode : int32_t {
    QVHyperModeNone = 0,
    QVHyperModeTCP = 1,
    QVHyperModeNUDP = 2,
    QVHyperModeTunnel = 3,
    QVHyperModeWSLocal = 4,
};

// The peer answered with a broker version below 1.1.
constexpr int32_t kNResultGSPeerVersionTooOld = -10052;

using QVHyperFailedListeners = NSelectorList<void(NSmartPtr<QVHyperConnection>, NResult)>;
using QVHyperEstablishedListeners
    = NSelectorList<void(NSmartPtr<QVHyperConnection>, NSmartPtr<NInputStream>, NSmartPtr<NOutputStream>)>;

// The peer connection broker: for one connection the gateway announced, it
// builds a byte-stream path between this side and the remote peer and
// hands it to its owner. It talks to the peer through the gateway's tunnel
// service, exchanges candidate addresses with it and then tries, partly in
// parallel, peer-to-peer reliable UDP after hole punching, a direct TCP
// connection to an advertised listener, and the relay tunnel through the
// tunnel service. Every direct path starts with a hello that proves the
// connection token and the peer's machine uid. The first path to complete
// is reported as an input and an output stream with its mode; a failure is
// reported with a code, at the latest after 120 s.
//
// Two roles, fixed at construction: with a target machine uid the broker
// connects (it leads the exchange and chooses the path); without one it
// accepts (it offers candidates and listeners and answers). The host always
// accepts.
//
// No thread of its own: from start() on, every operation, timer and
// callback runs on the owner's run loop, without a lock. The owner releases
// the broker after its first report; the destructor cancels what is left.
class QVHyperConnection : public NObject {
    N_CLASS(QVHyperConnection, NObject)
public:
    // `serverParams` is the owner's object, kept for it and never used here.
    // Without a machine uid a new one is generated.
    QVHyperConnection(NString* token, NArray* tunnels, NString* machineUID, NString* targetMachineUID,
        QVHyperSettings* settings, NObject* serverParams);
    ~QVHyperConnection() override;

    // Reaches the tunnel service: 0, or -1 when there is nothing to connect
    // to (nothing is reported then).
    NResult start(NRunLoop* runLoop);
    void cancel();

    QVHyperFailedListeners& failedListeners() { return m_failedListeners; }
    QVHyperEstablishedListeners& establishedListeners() { return m_establishedListeners; }

    int32_t mode() const { return m_mode; }
    const char* modeName() const;
    static const char* modeName(int32_t mode);
    bool isClient() const { return m_isClient; }
    NObject* serverParams() const { return m_serverParams.get(); }
    // Mode 1: the listener that accepted the winning connection (null for
    // the connecting role); mode 2: the reliable UDP socket; else null.
    void directSocket(NSmartPtr<NSocket>& out);
    void remoteEndpoint(NSmartPtr<NSocketEndpoint>& out);
    // A new socket for another connection to the same peer: mode 1 a TCP
    // socket with keep-alive, mode 2 a reliable UDP socket on the punched
    // port; otherwise null.
    void newDirectSocket(NSmartPtr<NSocket>& out);
    bool isRemotePrivate();
    void peerMachineUID(NSmartPtr<NString>& out);
    // -1, 0 or 1 as the peer's version is below, equal to or above.
    int32_t comparePeerVersion(int32_t major, int32_t minor);
    // "mode" (lower case), "tunnel_info", "token".
    void info(NSmartPtr<NMutableDictionary>& out);
    void fallBackToTunnel();
    void stopHyperfailTimer() { m_hyperfailTimer.invalidate(); }
    void stopTcpfailTimer() { m_tcpfailTimer.invalidate(); }

    // The client information sent with "clientinfo".
    void buildClientInfo(NSmartPtr<NMutableDictionary>& out);
    // Takes "peerinfo": the peer's description and this side's external
    // endpoint.
    void takePeerInfo(QVHyperMessage* message);
    void makeCryptor();
    // The 1024-byte hello of a direct stream; null when it cannot be made.
    void makeHello(NSmartPtr<NMutableData>& out);
    // 0 when `data` is a hello of the expected peer with this token; -1 or
    // -10 otherwise.
    NResult checkHello(NData* data);
    // The endpoints of the candidates (NString) with that scheme, resolved;
    // candidates that name no usable host or port are left out.
    static void endpointsOfScheme(NArray* candidates, const char* scheme, NSmartPtr<NMutableArray>& out);
    // The candidates of the peer this side takes, in their order: those
    // whose host is a numeric address, at most kQVHyperMaxPeerCandidates.
    // A host name would be looked up with a blocking call on the broker's
    // loop, and every candidate gets hole-punching datagrams; what is
    // dropped is logged.
    static void takePeerCandidates(NArray* received, NSmartPtr<NArray>& out);

    // Tests: the peer as known, the tunnel service connection, the parts,
    // and the timers' lengths (120 s and 10 s).
    QVHyperPeerInfo* peerInfoForTesting() const { return m_peerInfo.get(); }
    NSocketEndpoint* ownExternalEndpointForTesting() const { return m_ownExternalEndpoint.get(); }
    QVHyperProto* protoForTesting() const { return m_proto.get(); }
    QVHyperUDP* udpDiscoveryForTesting() const { return m_udpDiscovery.get(); }
    NAESCryptorECB* cryptorForTesting() const { return m_cryptor.get(); }
    uint64_t tcpListenerCountForTesting() const { return m_tcpListeners.size(); }
    NArray* lastCandidatesForTesting() const { return m_lastCandidates.get(); }
    int32_t savedTTLForTesting() const { return m_savedTTL; }
    QVHyperNATPunch* natPunchForTesting() const { return m_natPunch.get(); }
    void setHyperfailSecondsForTesting(double seconds) { m_hyperfailSeconds = seconds; }
    void setTcpfailSecondsForTesting(double seconds) { m_tcpfailSeconds = seconds; }
    void setP2PSecondsForTesting(double seconds) { m_p2pSeconds = seconds; }
    void setDiscoverySecondsForTesting(double seconds) { m_discoverySeconds = seconds; }

private:
    // Tunnel service.
    void onProtoFailed(NSmartPtr<QVHyperProto> proto, NResult code);
    void onProtoMessage(NSmartPtr<QVHyperProto> proto, NSmartPtr<QVHyperMessage> message,
        NSmartPtr<NIOPlistStream> stream);
    void onProtoMessageSent(NSmartPtr<QVHyperProto> proto, NSmartPtr<QVHyperMessage> message,
        NSmartPtr<NIOPlistStream> stream);
    void handleServerMessage(QVHyperMessage* message, NIOPlistStream* stream);
    void handleClientMessage(QVHyperMessage* message, NIOPlistStream* stream);
    void selectMainStream(NIOPlistStream* stream);
    void sendMessage(bool request, const char* name, NDictionary* payload, NIOPlistStream* stream);

    // Establishment and failure.
    void establishServer(NInputStream* input, NOutputStream* output, int32_t mode);
    void establishClient(NSocket* socket);
    void establishTunnel();
    void fail(int32_t code);
    void callFailed(int32_t code);
    void onHyperfailTimer(NRunLoop* runLoop, int32_t id);
    void stopUDP();
    void stopTCP();

    // Path selection.
    int32_t startUDPDiscovery();
    void onUDPDiscoveryFinished(NSmartPtr<QVHyperUDP> discovery, int32_t natType, NSmartPtr<NArray> candidates);
    void onUDPDiscoveryFailed(NSmartPtr<QVHyperUDP> discovery);
    void addLocalUDPCandidates(NMutableArray* all);
    void tryP2PAsServer();
    void createP2P();
    void onP2PAcked(NSmartPtr<QVHyperP2P> p2p, NSmartPtr<NSocketEndpoint> endpoint);
    void onP2PFailed(NSmartPtr<QVHyperP2P> p2p);
    void handleServerCandidates(QVHyperMessage* message, NIOPlistStream* stream);
    void handleClientCandidates(QVHyperMessage* message);
    void handleServerP2P(QVHyperMessage* message);
    void handleClientP2P(QVHyperMessage* message);
    void startNATPunch();
    void tryTCPOrRelay();
    void armTcpfailTimer();
    void onTcpfailTimer(NRunLoop* runLoop, int32_t id);
    void startTunnel();

    // Candidates and direct streams.
    void sendCandidates(NArray* candidates, int32_t natType);
    void addTCPEntryPoints(NArray* candidates, NSmartPtr<NMutableArray>& out);
    void openTCPListener(NSocketEndpoint* address, NMutableArray* result);
    void startTCPConnects();
    void onTCPConnected(NSmartPtr<NSocket> socket, NResult result);
    void onTCPAccepted(NSmartPtr<NServerSocket> listener, NResult result, NSmartPtr<NSocket> socket);
    void onNUDPAccepted(NSmartPtr<NServerSocket> listener, NResult result, NSmartPtr<NSocket> socket);
    void onNUDPConnected(NSmartPtr<NSocket> socket, NResult result);
    void startServerDirectStream(NSocket* socket);
    void startClientDirectStream(NSocket* socket);
    void onServerHelloRead(NSmartPtr<NIOStream> stream, NSmartPtr<NMutableData> data, NResult result);
    void onServerHelloWritten(NSmartPtr<NIOStream> stream, NResult result);
    void onClientHelloRead(NSmartPtr<NIOStream> stream, NSmartPtr<NMutableData> data, NResult result);
    void dropServerDirectStream(NIOStream* stream);
    NServerSocket* listenerOfSocket(NSocket* socket);

    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<QVHyperSettings> m_settings;
    NSmartPtr<NArray> m_tunnels;
    NSmartPtr<NString> m_machineUID;
    NSmartPtr<NString> m_targetMachineUID;
    NSmartPtr<NObject> m_serverParams;
    NSmartPtr<QVHyperProto> m_proto;
    bool m_cancelled = false;
    NSmartPtr<QVHyperPeerInfo> m_peerInfo;
    NSmartPtr<NSocketEndpoint> m_ownExternalEndpoint;
    bool m_isClient;
    NRunLoopTimerHandle m_hyperfailTimer;
    NSmartPtr<NString> m_token;
    NSmartPtr<QVHyperUDP> m_udpDiscovery;
    NSmartPtr<QVHyperP2P> m_p2p;
    NSmartPtr<QVHyperNATPunch> m_natPunch;
    int32_t m_savedTTL = -1;
    int32_t m_clientNATType = 0;
    NSmartPtr<NArray> m_clientCandidates;
    int32_t m_serverNATType = 6;
    NSmartPtr<NArray> m_serverCandidates;
    NSmartPtr<NSocketNUDP> m_nudpSocket;
    std::vector<NSmartPtr<NServerSocket>> m_tcpListeners;
    NSmartPtr<NServerSocket> m_acceptedListener;
    std::vector<std::pair<NSmartPtr<NSocket>, NSmartPtr<NServerSocket>>> m_listenerOfSocket;
    std::vector<NSmartPtr<NSocket>> m_tcpClientSockets;
    int32_t m_mode = QVHyperModeNone;
    NSmartPtr<NSocketEndpoint> m_remoteEndpoint;
    NSmartPtr<NSocketEndpoint> m_p2pLocalEndpoint;
    std::vector<NSmartPtr<NIOStream>> m_serverDirectStreams;
    std::vector<NSmartPtr<NIOStream>> m_clientDirectStreams;
    NSmartPtr<NDictionary> m_tunnelInfo;
    NSmartPtr<NArray> m_peerTCPEndpoints;
    NRunLoopTimerHandle m_tcpfailTimer;
    NSmartPtr<NArray> m_ownUDPCandidates;
    int32_t m_ownNATType = 6;
    NSmartPtr<NAESCryptorECB> m_cryptor;
    NSmartPtr<NArray> m_lastCandidates;
    double m_hyperfailSeconds = 120.0;
    double m_tcpfailSeconds = 10.0;
    double m_p2pSeconds = 5.0;
    double m_discoverySeconds = 10.0;
    QVHyperFailedListeners m_failedListeners;
    QVHyperEstablishedListeners m_establishedListeners;
};
