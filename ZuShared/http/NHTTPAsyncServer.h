#pragma once

#include <cstdint>
#include <map>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"

class MOutputStreamAsyncWrite;
class NArray;
class NData;
class NHTTPAsyncServer;
class NHTTPAsyncServerConnection;
class NHTTPMessageInputStream;
class NHTTPRequest;
class NHTTPResponse;
class NInputStream;
class NMutableArray;
class NOutputStream;
class NServerSocket;
class NSocket;
class NSSLStream;
class NString;
class NWeakReference;
class NWebSocketInputStream;
class NWebSocketOutputStream;

// Told (server, connection, request) for every complete request; the handler
// answers with sendResponse or sendInternalError, at once or later.
using HTTPServerRequest = void(NSmartPtr<NHTTPAsyncServer>, NSmartPtr<NHTTPAsyncServerConnection>, NSmartPtr<NHTTPRequest>);
// Told (server, request, input, output) once a websocket upgrade completed.
using HTTPServerWebSocket = void(NSmartPtr<NHTTPAsyncServer>, NSmartPtr<NHTTPRequest>, NSmartPtr<NWebSocketInputStream>,
    NSmartPtr<NWebSocketOutputStream>);

// One accepted connection of the server.
class NHTTPAsyncServerConnection : public NObject {
    N_CLASS(NHTTPAsyncServerConnection, NObject)
public:
    NHTTPAsyncServerConnection(NHTTPMessageInputStream* input, NOutputStream* output, NSocket* socket);
    ~NHTTPAsyncServerConnection() override;

    // False after a close was asked for or without a parsed request; else
    // whether the request's "Connection" is "keep-alive" in any letter case.
    bool keepAlive();

    // Null while a TLS connection's handshake runs.
    NHTTPMessageInputStream* input() const { return m_input.get(); }
    NOutputStream* output() const { return m_output.get(); }
    NSocket* socket() const { return m_socket.get(); }

private:
    friend class NHTTPAsyncServer;
    // The ends of the TLS handshake and of the writes of a response or an
    // upgrade's answer, told to the server that still has us. A write's
    // completion names the stream the bytes went out on, which over TLS is
    // the socket's stream under the session, not ours: the completion is
    // bound to the connection instead.
    void handshakeFinished(NSmartPtr<NObject> source, NResult result);
    void responseWritten(NSmartPtr<NOutputStream> stream, NResult result);
    void upgradeWritten(NSmartPtr<NOutputStream> stream, NResult result);
    void owner(NSmartPtr<NHTTPAsyncServer>& out);

    NSmartPtr<NHTTPMessageInputStream> m_input;
    NSmartPtr<NOutputStream> m_output;
    MOutputStreamAsyncWrite* m_writer = nullptr; // an interface of m_output
    NSmartPtr<NSocket> m_socket;
    bool m_closeAfterResponse = false;
    // Monotonic microseconds of accepting, then of the latest complete request.
    int64_t m_lastActivity = 0;
    // A TLS connection's session, and whether its handshake still runs.
    NSmartPtr<NSSLStream> m_tls;
    bool m_handshaking = false;
    // The server that lists the connection, held weakly.
    NSmartPtr<NWeakReference> m_server;
};

// The certificate and key of one TLS listening socket.
class NHTTPAsyncServerSSLInfo : public NObject {
    N_CLASS(NHTTPAsyncServerSSLInfo, NObject)
public:
    NHTTPAsyncServerSSLInfo(NServerSocket* socket, NData* certificate, NData* key);
    ~NHTTPAsyncServerSSLInfo() override;

    NSmartPtr<NServerSocket> m_socket;
    NSmartPtr<NData> m_certificate;
    NSmartPtr<NData> m_key;
};

// HTTP/1.1 (and HTTPS) on one run loop: accepts on listening sockets, parses
// each request, hands it to the request handlers, writes their responses
// asynchronously, keeps connections alive when the client asks, drops idle
// ones every 30 seconds and turns websocket upgrades into websocket streams.
//
// A request body is framed by its Content-Length alone (any letter case);
// a request with a Transfer-Encoding is refused by closing the connection,
// so no body can be taken for a next request. A request without exactly
// one non-empty Host field (HTTP/1.0 included) is answered 400 and the
// connection closes.
//
// A TLS connection's handshake runs on the run loop without blocking it
// (its records are read as they come); its requests are read once it is
// done. A silent client holds nothing but its connection, which the sweep
// drops like any idle one.
//
// A failed accept (out of descriptors, say) is not tried again at once,
// which would fail again at once: the listener is armed again a second
// later, and the failure is logged once for each run of failures.
//
// Threads: everything runs on the run loop given to start, except
// sendResponse and sendInternalError, which any thread may call. The lock
// is never held while a handler, decider or websocket listener runs, also
// not for a request read together with an earlier one.
class NHTTPAsyncServer : public NObject {
    N_CLASS(NHTTPAsyncServer, NObject)
public:
    explicit NHTTPAsyncServer(NArray* sockets);
    ~NHTTPAsyncServer() override;

    // Before start: a listening socket whose connections speak TLS with the
    // PEM certificate chain and key.
    void addSSLSocket(NServerSocket* socket, NData* certificate, NData* key);
    void setIdleTimeout(double seconds);
    void start(NRunLoop* runLoop);
    // Stops accepting and sweeping; open connections stay.
    void stop();

    void sendResponse(NHTTPAsyncServerConnection* connection, NHTTPResponse* response, bool closeAfter);
    void sendInternalError(NHTTPAsyncServerConnection* connection);
    void acceptWebSocket(NHTTPAsyncServerConnection* connection, NHTTPRequest* request, bool accept);
    // True when user or password is null; otherwise whether the request
    // carries "Authorization: Basic" with exactly those credentials.
    static bool checkBasicAuthorization(NHTTPRequest* request, NString* user, NString* password);
    // The RFC 6455 accept value of a websocket key.
    static void webSocketAcceptValue(NString* key, NSmartPtr<NString>& out);
    void logConnections();

    // Drops the connections idle beyond the limit (the timer's work).
    void sweep();
    uint64_t connectionCount();
    int64_t maximumRequestBody() const { return m_maximumRequestBody; }
    // The monotonic clock (microseconds) of the idle sweep; null restores
    // the system's.
    static void setClockForTesting(int64_t (*clock)());

    NSelectorList<HTTPServerRequest> m_requestHandlers;
    NSelectorList<HTTPServerRequest> m_upgradeDeciders;
    NSelectorList<HTTPServerWebSocket> m_webSocketListeners;

private:
    friend class NHTTPAsyncServerConnection;
    void plainAccepted(NSmartPtr<NServerSocket> listener, NResult result, NSmartPtr<NSocket> socket);
    void secureAccepted(NSmartPtr<NServerSocket> listener, NResult result, NSmartPtr<NSocket> socket);
    void accepted(NServerSocket* listener, NResult result, NSocket* socket, bool secure);
    void armAccept(NServerSocket* listener, bool secure);
    void acceptFailed(NServerSocket* listener, NResult result, bool secure);
    void retryAccept(NSmartPtr<NServerSocket> listener, bool secure);
    void startHandshake(NServerSocket* listener, NInputStream* input, NOutputStream* output, NSocket* socket);
    void handshakeFinished(NHTTPAsyncServerConnection* connection, NResult result);
    // Lists a plain connection; its message stream, not yet reading.
    NSmartPtr<NHTTPMessageInputStream> addConnection(NInputStream* input, NOutputStream* output, NSocket* socket);
    // The connection's message stream over `input`, not yet reading.
    NSmartPtr<NHTTPMessageInputStream> messageStream(NHTTPAsyncServerConnection* connection, NInputStream* input);
    void headerRead(NSmartPtr<NHTTPMessageInputStream> stream, NResult result);
    void bodyRead(NSmartPtr<NHTTPMessageInputStream> stream, NResult result);
    void responseWritten(NHTTPAsyncServerConnection* connection, NResult result);
    void upgradeWritten(NHTTPAsyncServerConnection* connection, NResult result);
    void timerFired(NRunLoop* runLoop, int32_t tag);
    void dispatch(NHTTPAsyncServerConnection* connection);
    void writeResponse(NHTTPAsyncServerConnection* connection, NHTTPResponse* response, bool upgrade);
    NHTTPAsyncServerConnection* connectionWithInput(NHTTPMessageInputStream* stream);
    void removeConnection(NHTTPAsyncServerConnection* connection);
    static bool isWebSocketUpgrade(NHTTPRequest* request);

    NMutexInlineRec m_lock;
    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NArray> m_plainSockets;
    NSmartPtr<NMutableArray> m_sslSockets;
    NSmartPtr<NMutableArray> m_connections;
    NSmartPtr<NMutableArray> m_sslInfos;
    NRunLoopTimerHandle m_sweepTimer;
    int64_t m_maximumRequestBody = 0x80000;
    double m_idleLimit = 60.0;
    // Seconds from a failed accept to the next try on that listener.
    double m_acceptRetrySeconds = 1.0;
    // Accepts failed in a row, per listener; a listener is absent once one
    // succeeds.
    std::map<const NServerSocket*, uint64_t> m_acceptFailures;
    bool m_started = false;
};
