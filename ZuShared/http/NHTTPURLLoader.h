#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NError;
class NHTTPAuthChallenge;
class NHTTPConnection;
class NHTTPCredential;
class NHTTPURLLoader;
class NMutableData;
class NSocketEndpoint;

// (loader, result code, response, body): the body is null after a failure.
using NHTTPURLLoaderListeners =
    NSelectorList<void(NSmartPtr<NHTTPURLLoader>, int32_t, NSmartPtr<NHTTPResponse>, NSmartPtr<NData>)>;

// Runs one HTTP request asynchronously and reports the whole result once:
// the final response, the complete decoded body and a result code (0 when
// the exchange completed, whatever the status; negative for a failure).
// Every redirect the connection proposes is followed; with a credential
// set, Basic and Digest challenges are answered with it.
//
// Threads: create, setEndpoint, setCredential, start and cancel on the
// caller's thread; the completion listeners run on the exchange thread
// unless a listener was added as a delivery to a run loop (the gateway
// adds its listeners for the main thread). The loader stays alive while
// its listeners run, so a listener may release it. After cancel no
// listener is called.
class NHTTPURLLoader : public NObject {
    N_CLASS(NHTTPURLLoader, NObject)
public:
    explicit NHTTPURLLoader(NHTTPRequest* request);
    ~NHTTPURLLoader() override;
    static void create(NHTTPRequest* request, NSmartPtr<NHTTPURLLoader>& out);

    // Connect to this address instead of resolving the URL's host, without
    // proxy; takes effect at the next start.
    void setEndpoint(NSocketEndpoint* endpoint);
    // The credential for authentication challenges (null: none answered, a
    // 401 is reported like any response).
    void setCredential(NHTTPCredential* credential);
    // newInstance options added to the loader's own (tests and tools).
    void setConnectionFlags(uint32_t flags);
    // The most body bytes collected; a longer body fails the request with
    // -607 (0, the default: no bound). Takes effect at the next start.
    void setMaximumBodyLength(int64_t bytes);
    void start(double timeout);
    void cancel();
    void url(NSmartPtr<NURL>& out) const;

    NHTTPURLLoaderListeners& completionListeners() { return m_completionListeners; }

    void onResponse(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPResponse> response);
    void onData(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NData> data);
    void onFinished(NSmartPtr<NHTTPConnection> connection);
    void onFailure(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NError> error);
    NSmartPtr<NHTTPRequest> onRedirect(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPRequest> proposed,
        NSmartPtr<NHTTPResponse> response);
    void onChallenge(NSmartPtr<NHTTPConnection> connection, NSmartPtr<NHTTPAuthChallenge> challenge);

private:
    bool isCurrent(NHTTPConnection* connection);

    NMutexInlineRec m_mutex;
    NSmartPtr<NHTTPConnection> m_connection;
    NSmartPtr<NMutableData> m_body;
    NSmartPtr<NHTTPRequest> m_request;
    NSmartPtr<NHTTPResponse> m_response;
    NSmartPtr<NSocketEndpoint> m_endpoint;
    NSmartPtr<NHTTPCredential> m_credential;
    uint32_t m_extraFlags = 0;
    int64_t m_maximumBodyLength = 0;
    NHTTPURLLoaderListeners m_completionListeners;
};
