#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"

class NArray;
class NDictionary;
class NIOPlistStream;
class NInputStream;
class NMutableArray;
class NMutableDictionary;
class NOutputStream;
class NProxyInfo;
class NProxySettings;
class NSocketConnector;
class NString;
class NURL;
class NWebSocketClient;
class QVHyperMessage;
class QVHyperProto;

// Told of a message sent or received: (proto, message, stream).
using QVHyperProtoMessageListeners
    = NSelectorList<void(NSmartPtr<QVHyperProto>, NSmartPtr<QVHyperMessage>, NSmartPtr<NIOPlistStream>)>;
// Told of a failure: (proto, code).
using QVHyperProtoFailureListeners = NSelectorList<void(NSmartPtr<QVHyperProto>, NResult)>;

// The broker's link to the gateway's tunnel service. It connects to every
// usable entry point of the tunnel list at once ("tcp", "ws", "wss"),
// through the configured proxy, sends the broker's "clientinfo" request on
// every stream that connects and hands every message that arrives to the
// broker, which picks one stream as the main stream; the other attempts and
// streams are then ended. It frames, sends and delivers messages and
// interprets none of them. It also lists the tunnels' UDP reflectors.
//
// Lives on the broker's run loop without a lock: every call, completion
// and listener runs there. Completions of the connector and the websocket
// client are delivered to the loop, whatever thread reports them.
class QVHyperProto : public NObject {
    N_CLASS(QVHyperProto, NObject)
public:
    // `tunnels` is the tunnel-connection action's list of dictionaries, each
    // with an "entries" array of URL strings. The client information is
    // copied. The route token is sent as the websocket route cookie.
    QVHyperProto(NRunLoop* runLoop, NArray* tunnels, NDictionary* clientInfo, NString* routeToken,
        NProxySettings* proxySettings);
    ~QVHyperProto() override;

    // Starts every attempt allowed: 0 when at least one is under way, -1
    // when there is nothing to connect to (no timer then).
    NResult start(bool allowTcp, bool allowWs, bool allowWss);
    // Sends on `stream`, or on the main stream when null.
    void send(QVHyperMessage* message, NIOPlistStream* stream);
    // Reads the next message of `stream` (or the main stream).
    void readNext(NIOPlistStream* stream);
    // Makes `stream` the main stream and answers its information ("url",
    // "proxy_url"); null, changing nothing, once a main stream is chosen.
    void selectMainStream(NIOPlistStream* stream, NSmartPtr<NDictionary>& out);
    // Ends every attempt and stream; nothing is reported afterwards.
    void cancel();
    void stopFailTimer() { m_failTimer.invalidate(); }
    // NHostEndpoint (host, port) of every "udp" entry; of every "udpproxy"
    // entry.
    void udpEndpoints(NSmartPtr<NMutableArray>& out);
    void udpProxyEndpoints(NSmartPtr<NMutableArray>& out);

    NIOPlistStream* mainStream() const { return m_mainStream.get(); }
    QVHyperProtoMessageListeners& sentListeners() { return m_sentListeners; }
    QVHyperProtoMessageListeners& receivedListeners() { return m_receivedListeners; }
    QVHyperProtoFailureListeners& failureListeners() { return m_failureListeners; }

    // Tests: attempts still connecting, streams open.
    uint64_t pendingCountForTesting() const { return m_pendingConnectors.size() + m_pendingWebSockets.size(); }
    uint64_t streamCountForTesting() const { return m_streams.size(); }
    // Tests: the fail timer's length (30 s).
    void setFailSecondsForTesting(double seconds) { m_failSeconds = seconds; }

private:
    struct TCPAttempt {
        NSmartPtr<NSocketConnector> connector;
        NSmartPtr<NString> host;
        int64_t port = 0;
        NSmartPtr<NProxyInfo> proxy;
    };
    struct OpenStream {
        NSmartPtr<NIOPlistStream> stream;
        NSmartPtr<NDictionary> info;
        // The connector or websocket client that made the stream: letting
        // it go would cancel the stream's pending reads and writes.
        NSmartPtr<NObject> maker;
    };

    void endpointsOfScheme(const char* scheme, NSmartPtr<NMutableArray>& out);
    void startTCP(NURL* url);
    void startWebSocket(NURL* url, bool secure);
    void proxyFor(const char* scheme, NURL* url, NSmartPtr<NProxyInfo>& out);
    void onTcpConnected(NSmartPtr<NSocketConnector> connector, NResult result);
    void onWebSocketConnected(NSmartPtr<NWebSocketClient> client, NResult result);
    void openStream(NInputStream* input, NOutputStream* output, NDictionary* info, NObject* maker);
    void onSendDone(NSmartPtr<NIOPlistStream> stream, NResult result);
    void onMessage(NSmartPtr<NIOPlistStream> stream, NSmartPtr<NObject> object, NResult result);
    void onFailTimer(NRunLoop* runLoop, int32_t id);
    void removeStream(NIOPlistStream* stream);
    void stopConnecting();
    void checkShouldFail();
    void fail(int32_t code);

    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NArray> m_tunnels;
    NSmartPtr<NMutableDictionary> m_clientInfo;
    NSmartPtr<NProxySettings> m_proxySettings;
    std::vector<TCPAttempt> m_pendingConnectors;
    std::vector<NSmartPtr<NWebSocketClient>> m_pendingWebSockets;
    std::vector<OpenStream> m_streams;
    NSmartPtr<NString> m_routeToken;
    NSmartPtr<NIOPlistStream> m_mainStream;
    NRunLoopTimerHandle m_failTimer;
    double m_failSeconds = 30.0;
    NSmartPtr<QVHyperMessage> m_lastSentMessage;
    bool m_cancelled = false;
    QVHyperProtoMessageListeners m_sentListeners;
    QVHyperProtoMessageListeners m_receivedListeners;
    QVHyperProtoFailureListeners m_failureListeners;
};
