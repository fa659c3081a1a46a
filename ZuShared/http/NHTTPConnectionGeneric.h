#pragma once

#include <cstdint>

#include "ZuShared/http/NHTTPConnection.h"
#include "ZuShared/http/NHTTPSimpleConnection.h"
#include "ZuShared/object/NMutex.h"

class NHTTPProtectionSpace;
class NMutableDictionary;

// The HTTP client connection of the system (registered under
// "NHTTPConnection"): runs each exchange on an NHTTPSimpleConnection and
// adds what spans several: it follows 301, 302, 303 and 307 redirects that
// the owner's redirect decision accepts, and answers Digest and Basic
// challenges with a credential from its credential storage or from its
// authentication listeners, sending the request again.
//
// Soundness rules: at most kMaxRedirects redirects in a row (then -606);
// a redirect to another scheme, host or port drops the request's
// "Authorization" and "Cookie" fields; after kMaxAuthenticationRounds
// answered challenges a further 401 is reported as an ordinary response; a
// credential that cannot make an "Authorization" value fails the exchange
// (-1) instead of leaving it idle.
//
// Threads: start, cancel and the setters run on the owner's thread; every
// handler, and so every callback, runs on the exchange thread of the
// current simple connection, without any lock held. The lock guards the
// state both sides touch; cancel() from the owner's thread is final and
// silent once it returns (a callback already running completes).
class NHTTPConnectionGeneric : public NHTTPConnection {
    N_CLASS(NHTTPConnectionGeneric, NHTTPConnection)
public:
    static constexpr int32_t kMaxRedirects = 20;
    static constexpr int32_t kMaxAuthenticationRounds = 3;

    NHTTPConnectionGeneric();
    ~NHTTPConnectionGeneric() override;

    void setRequest(NHTTPRequest* request) override;
    void setKeepAlive(bool keepAlive) override;
    void setCookieManager(NHTTPCookieManager* jar) override;
    void setCredentialStorage(NHTTPCredentialStorage* storage) override;
    void setUseProxy(bool useProxy) override;
    void setVerifyCertificate(bool verify) override;
    void setMaximumBodyLength(int64_t bytes) override;
    NResult setEndpoint(NSocketEndpoint* endpoint) override;
    void start() override;
    void cancel() override;
    void setTimeout(double seconds) override;
    void currentRequest(NSmartPtr<NHTTPRequest>& out) override;
    void cancelAuthenticationChallenge() override;
    void continueWithoutCredential() override;
    void useCredential(NHTTPCredential* credential, NHTTPAuthChallenge* challenge) override;

    // The request a redirect to `location` would send: a copy of `request`
    // with the new URL (absolute, absolute path, or relative to the current
    // path); without "Authorization" and "Cookie" when the scheme, host or
    // port changes. Null when no URL results.
    static void proposedRedirect(NHTTPRequest* request, NString* location, NSmartPtr<NHTTPRequest>& out);

    // The parameters of a "WWW-Authenticate" value: the scheme word is dropped,
    // then parameters "name=value" separated by "," are read as RFC 7616 writes
    // them: a value is a token or a quoted string (with backslash escapes, and
    // commas and "=" inside it), the name is split off at the first "=", names
    // are kept as written. Null for a value without any parameter.
    static void parseChallenge(NString* value, NSmartPtr<NMutableDictionary>& out);

    // A blocking exchange without redirects, authentication or cookies:
    // null after success, else the error; response and body as received.
    static void sendSynchronousRequest(NHTTPRequest* request, NSmartPtr<NHTTPResponse>* response,
        NSmartPtr<NData>* body, NSmartPtr<NError>& out);

    virtual void handleSocket(NSmartPtr<NHTTPSimpleConnection> simple, NSmartPtr<NSocket> socket);
    virtual void handleResponse(NSmartPtr<NHTTPSimpleConnection> simple, NSmartPtr<NHTTPResponse> response);
    virtual void handleData(NSmartPtr<NHTTPSimpleConnection> simple, NSmartPtr<NData> data);
    virtual void handleFinished(NSmartPtr<NHTTPSimpleConnection> simple);
    virtual void handleFailure(NSmartPtr<NHTTPSimpleConnection> simple, NSmartPtr<NError> error);

private:
    // Makes and starts the simple connection for the current request.
    void startExchange();
    // Whether `simple` is the current exchange of a connection not cancelled.
    bool isCurrent(NHTTPSimpleConnection* simple);
    bool isCancelled();
    int32_t authenticate(NHTTPResponse* response);
    void fail(int32_t code);

    NMutexInlineRec m_mutex;
    NSmartPtr<NHTTPSimpleConnection> m_simple;
    NSmartPtr<NHTTPRequest> m_request;
    NSmartPtr<NHTTPRequest> m_redirectRequest;
    bool m_inRedirect = false;
    bool m_inAuthentication = false;
    NSmartPtr<NHTTPResponse> m_authResponse;
    NSmartPtr<NHTTPCredential> m_triedCredential;
    NSmartPtr<NHTTPProtectionSpace> m_protectionSpace;
    double m_timeout = 60.0;
    bool m_started = false;
    bool m_keepAlive = true;
    bool m_cancelled = false;
    NSmartPtr<NHTTPCredentialStorage> m_credentialStorage;
    NSmartPtr<NHTTPCookieManager> m_cookieJar;
    bool m_verifyCertificate = true;
    int64_t m_maximumBodyLength = 0;
    bool m_useProxy = true;
    NSmartPtr<NSocketEndpoint> m_endpoint;
    int32_t m_redirectCount = 0;
    int32_t m_authenticationRounds = 0;
};
