#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPConnectionManager.h"
#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NError;
class NHTTPConnectionEntry;
class NHTTPCookieManager;
class NHTTPMessage;
class NHostEndpoint;
class NInputStream;
class NSocket;
class NSocketConnector;
class NSocketEndpoint;
class NThread;
class NHTTPSimpleConnection;

using NHTTPSimpleSocketListeners = NSelectorList<void(NSmartPtr<NHTTPSimpleConnection>, NSmartPtr<NSocket>)>;
using NHTTPSimpleResponseListeners = NSelectorList<void(NSmartPtr<NHTTPSimpleConnection>, NSmartPtr<NHTTPResponse>)>;
using NHTTPSimpleDataListeners = NSelectorList<void(NSmartPtr<NHTTPSimpleConnection>, NSmartPtr<NData>)>;
using NHTTPSimpleFinishedListeners = NSelectorList<void(NSmartPtr<NHTTPSimpleConnection>)>;
using NHTTPSimpleFailureListeners = NSelectorList<void(NSmartPtr<NHTTPSimpleConnection>, NSmartPtr<NError>)>;

// One HTTP/1.1 request and response on a thread of its own ("NHTTPSimpleConnection").
// It takes an idle connection from the pool or opens one (directly,
// through the proxy the current proxy settings name for the URL's scheme,
// or to an explicit address without proxy; with TLS for "https"), adds
// "Host", "Accept-Encoding: gzip", "Connection" and the cookie jar's
// cookies, sends the request, stores the cookies the response sets (each
// Set-Cookie apart), decodes the body (Content-Length up to 2^63 - 1,
// chunked, or up to the end of the connection; gzip or deflate removed)
// and reports the response and the body in pieces of at most 8192 bytes.
// A complete exchange returns its connection to the pool when both sides
// allow keep-alive. Redirects and authentication are left to the owner.
//
// A pooled connection that turns out dead is dropped and the request sent
// once more on a fresh one: when sending failed, or, for a request that
// may be repeated (not POST or PATCH), when the response never began. A
// body shorter than its Content-Length, or a chunked or compressed body
// cut short, is a failure (-103, -6), never a finish. HEAD responses and
// statuses 101, 204 and 304 have no body. Interim responses (1xx other than
// 101) are read and skipped before the final one, at most
// kMaxInterimResponses of them (then -4); they reach no listener. With a
// body bound set, a body announced or decoded beyond it fails with -607
// before more of it is read.
//
// Threads: the owner sets options and adds listeners before start(); the
// exchange runs on its thread. The lock guards the options, the entry and
// the connector; it is released around every blocking step and around
// every listener call, so a listener may call cancel(). cancel() may come
// from any thread: it closes the streams in use and cancels a connect, and
// after it no listener is called except one already running.
class NHTTPSimpleConnection : public NObject, public MCancellable {
    N_CLASS(NHTTPSimpleConnection, NObject, MCancellable)
public:
    // The pieces a body is read and reported in.
    static constexpr uint64_t kBodyPieceBytes = 8192;
    // Interim responses taken before the final one.
    static constexpr int kMaxInterimResponses = 32;

    NHTTPSimpleConnection(NHTTPRequest* request, bool keepAlive);
    ~NHTTPSimpleConnection() override;

    void setTimeout(double seconds);
    void setCookieManager(NHTTPCookieManager* jar);
    void setUseProxy(bool useProxy);
    void setVerifyCertificate(bool verify);
    // The most body bytes (after the content coding is removed) the
    // exchange reads; 0 (the default) for no bound.
    void setMaximumBodyLength(int64_t bytes);
    // 0; -120 (and nothing changed) once started.
    NResult setEndpoint(NSocketEndpoint* endpoint);

    // Runs the exchange on a new registered thread; later calls do nothing.
    virtual void start();
    // Runs the exchange on the calling thread and returns when it has been
    // reported; its result (0, or the failure reported).
    NResult runSynchronously();
    void cancel() override;
    bool isCancelled();

    // Whether the last attempt ran on a connection taken from the pool.
    bool reusedConnection();
    // The TLS flags of the last TLS start (for tests).
    uint32_t lastTLSFlags();

    NHTTPSimpleSocketListeners& socketListeners() { return m_socketListeners; }
    NHTTPSimpleResponseListeners& responseListeners() { return m_responseListeners; }
    NHTTPSimpleDataListeners& dataListeners() { return m_dataListeners; }
    NHTTPSimpleFinishedListeners& finishedListeners() { return m_finishedListeners; }
    NHTTPSimpleFailureListeners& failureListeners() { return m_failureListeners; }

private:
    void threadBody();
    int32_t exchange();
    int32_t connect(NURL* url, NString* host, int64_t port, NProxyInfo* proxy);
    int32_t sendRequest(NURL* url);
    // The header of the response into `parser`; `began` says whether any
    // byte of it arrived.
    int32_t readResponseHeader(NInputStream* input, NHTTPMessage* parser, bool* began);
    // The header of the final response, interim ones skipped, into a new
    // parser.
    int32_t readFinalResponseHeader(NInputStream* input, NSmartPtr<NHTTPMessage>& parser, bool* began);
    // The body in pieces to the data listeners; `bound` the most bytes
    // taken (0: no bound).
    int32_t readBody(NInputStream* body, bool readToEnd, int64_t length, bool identityLength, int64_t bound);
    void currentProxy(NURL* url, NSmartPtr<NProxyInfo>& out);
    // What a connection for this URL carries its requests over: TLS for
    // https, checked unless certificate checks are off.
    NHTTPEntrySecurity entrySecurity(NURL* url) const;
    void storeCookies(NHTTPResponse* response, NString* host, NString* path);
    void dropEntry();

    NMutexInlineRec m_mutex;
    double m_timeout = 30.0;
    NSmartPtr<NHTTPRequest> m_request;
    bool m_keepAlive;
    NSmartPtr<NHostEndpoint> m_poolKey;
    NSmartPtr<NHTTPConnectionEntry> m_entry;
    NSmartPtr<NSocketConnector> m_connector;
    NSmartPtr<NSocketEndpoint> m_endpoint;
    NSmartPtr<NHTTPMessage> m_parser;
    NSmartPtr<NHTTPCookieManager> m_cookieJar;
    bool m_started = false;
    bool m_cancelled = false;
    bool m_verifyCertificate = true;
    bool m_useProxy = true;
    bool m_fromPool = false;
    int64_t m_maximumBodyLength = 0;
    uint32_t m_lastTLSFlags = 0;
    NSmartPtr<NThread> m_thread;
    NSmartPtr<NInputStream> m_bodyStream;
    NHTTPSimpleSocketListeners m_socketListeners;
    NHTTPSimpleResponseListeners m_responseListeners;
    NHTTPSimpleDataListeners m_dataListeners;
    NHTTPSimpleFinishedListeners m_finishedListeners;
    NHTTPSimpleFailureListeners m_failureListeners;
};
