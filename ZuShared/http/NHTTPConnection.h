#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPForward.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NError;
class NHTTPAuthChallenge;
class NHTTPConnection;
class NHTTPCookieManager;
class NHTTPCredential;
class NHTTPCredentialStorage;
class NMutableData;
class NSocket;
class NSocketEndpoint;

using NHTTPSocketListeners = NSelectorList<void(NSmartPtr<NHTTPConnection>, NSmartPtr<NSocket>)>;
using NHTTPResponseListeners = NSelectorList<void(NSmartPtr<NHTTPConnection>, NSmartPtr<NHTTPResponse>)>;
using NHTTPDataListeners = NSelectorList<void(NSmartPtr<NHTTPConnection>, NSmartPtr<NData>)>;
using NHTTPFinishedListeners = NSelectorList<void(NSmartPtr<NHTTPConnection>)>;
using NHTTPFailureListeners = NSelectorList<void(NSmartPtr<NHTTPConnection>, NSmartPtr<NError>)>;
using NHTTPAuthChallengeListeners = NSelectorList<void(NSmartPtr<NHTTPConnection>, NSmartPtr<NHTTPAuthChallenge>)>;
// (connection, proposed request, redirect response) → the request to
// follow, or null to stop.
using NHTTPRedirectDecision =
    NSelectorBase<NSmartPtr<NHTTPRequest>(NSmartPtr<NHTTPConnection>, NSmartPtr<NHTTPRequest>, NSmartPtr<NHTTPResponse>)>;

// Options of NHTTPConnection::newInstance.
constexpr uint32_t kNHTTPConnectionNoKeepAlive = 1;
constexpr uint32_t kNHTTPConnectionNoProxy = 2;
constexpr uint32_t kNHTTPConnectionNoCertificateCheck = 4;
constexpr uint32_t kNHTTPConnectionPreferGeneric = 8;

// A redirect that cannot be followed fails with kNResultHTTPRedirectFailed
// (-606), a body beyond the connection's bound with
// kNResultHTTPBodyTooLarge (-607); both in NResult.h.

// The HTTP client for one request as the system uses it: the owner makes
// one with newInstance, fills the listener lists (and optionally the
// redirect decision) before start(), and receives the response, the body
// in pieces and the end or failure. Implementations register under
// "NHTTPConnection"; releasing the last reference cancels.
class NHTTPConnection : public NObject {
    N_CLASS(NHTTPConnection, NObject)
public:
    ~NHTTPConnection() override;

    // A new connection for the request with the options applied, or null
    // when no registered implementation fits.
    static void newInstance(NHTTPRequest* request, uint32_t flags, NSmartPtr<NHTTPConnection>& out);

    // Whether the implementation runs on a platform HTTP stack (none here).
    virtual bool usesPlatformStack() { return false; }
    virtual void setRequest(NHTTPRequest* request) = 0;
    virtual void setKeepAlive(bool keepAlive) = 0;
    virtual void setCookieManager(NHTTPCookieManager* jar) = 0;
    virtual void setCredentialStorage(NHTTPCredentialStorage* storage) = 0;
    virtual void setUseProxy(bool useProxy) = 0;
    virtual void setVerifyCertificate(bool verify) = 0;
    // The most body bytes the connection reads (after the content coding is
    // removed), for owners that keep the body in memory; beyond it the
    // exchange fails with -607 and a log line. 0 (the default): no bound.
    virtual void setMaximumBodyLength(int64_t bytes) = 0;
    // -1: not supported here.
    virtual NResult setEndpoint(NSocketEndpoint*) { return NResult { kNResultFail }; }
    virtual void start() = 0;
    virtual void cancel() = 0;
    virtual void setTimeout(double seconds) = 0;
    virtual void currentRequest(NSmartPtr<NHTTPRequest>& out) = 0;
    virtual void cancelAuthenticationChallenge() = 0;
    virtual void continueWithoutCredential() = 0;
    virtual void useCredential(NHTTPCredential* credential, NHTTPAuthChallenge* challenge) = 0;

    NHTTPSocketListeners& socketListeners() { return m_socketListeners; }
    NHTTPResponseListeners& responseListeners() { return m_responseListeners; }
    NHTTPDataListeners& dataListeners() { return m_dataListeners; }
    NHTTPFinishedListeners& finishedListeners() { return m_finishedListeners; }
    NHTTPFailureListeners& failureListeners() { return m_failureListeners; }
    NHTTPAuthChallengeListeners& authenticationListeners() { return m_authListeners; }
    void setRedirectDecision(NSmartPtr<NHTTPRedirectDecision> decision) { m_redirectDecision = std::move(decision); }

protected:
    NHTTPConnection();

    NHTTPSocketListeners m_socketListeners;
    NHTTPResponseListeners m_responseListeners;
    NHTTPDataListeners m_dataListeners;
    NHTTPFinishedListeners m_finishedListeners;
    NHTTPFailureListeners m_failureListeners;
    NSmartPtr<NHTTPRedirectDecision> m_redirectDecision;
    NHTTPAuthChallengeListeners m_authListeners;
};

// Collects one blocking exchange: the response, the body and the error.
class NHTTPConnectionSynchronous : public NObject {
    N_CLASS(NHTTPConnectionSynchronous, NObject)
public:
    NHTTPConnectionSynchronous();
    ~NHTTPConnectionSynchronous() override;
    template<typename C>
    void onResponse(NSmartPtr<C>, NSmartPtr<NHTTPResponse> response) { m_response = response; }
    template<typename C>
    void onData(NSmartPtr<C>, NSmartPtr<NData> data) { append(data); }
    template<typename C>
    void onFinished(NSmartPtr<C>) { }
    template<typename C>
    void onFailure(NSmartPtr<C>, NSmartPtr<NError> error) { m_error = error; }

    void append(NData* data);
    NSmartPtr<NHTTPResponse> m_response;
    NSmartPtr<NMutableData> m_body;
    NSmartPtr<NError> m_error;
};
