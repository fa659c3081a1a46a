#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NData;
class NDictionary;
class NHTTPResponse;
class NHTTPURLLoader;
class NString;
class NURL;

// Called once with (0, access token) or (-1, null).
using GSCloudAccessListeners = NSelectorList<void(int32_t, NString*)>;

// Obtains the gateway bearer token inside the operator's data centre: an
// OAuth 2.0 client-credentials request for a security token, then a
// JWT-bearer assertion request that exchanges it for the access token.
// Main thread only; the loader's results are delivered there.
class QVGSCloudAccess : public NObject {
    N_CLASS(QVGSCloudAccess, NObject)
public:
    QVGSCloudAccess(NURL* baseURL, NString* clientId, NString* clientSecret);
    ~QVGSCloudAccess() override;

    void start();
    void cancel();

    // The request URL: scheme, host and port of `baseURL`, its path joined
    // with `added`.
    static void requestURL(NURL* baseURL, const char* added, NSmartPtr<NURL>& out);
    // The JSON dictionary of a token answer's body, or null (no body, not
    // UTF-8, not JSON, not a dictionary).
    static void answerFromBody(NData* body, NSmartPtr<NDictionary>& out);
    // The string "access_token" of a token answer: null when the answer has
    // none (missing or not a string). An empty one is no token either: it
    // would go out as an empty assertion or bearer token, and false says
    // the answer held one.
    static bool accessTokenOf(NDictionary* answer, NSmartPtr<NString>& out);
    // The two above: a token that is not empty, or null.
    static void tokenFromBody(NData* body, NSmartPtr<NString>& out);

    GSCloudAccessListeners resultListeners;

private:
    void startLoader(const char* path, const char* what, NString* body, bool basicAuthorization);
    void onSecurityToken(NSmartPtr<NHTTPURLLoader> loader, int32_t code, NSmartPtr<NHTTPResponse> response,
        NSmartPtr<NData> body);
    void onAccessToken(NSmartPtr<NHTTPURLLoader> loader, int32_t code, NSmartPtr<NHTTPResponse> response,
        NSmartPtr<NData> body);
    // The token of a good answer, or null.
    void goodAnswer(int32_t code, NHTTPResponse* response, NData* body, NSmartPtr<NString>& out);

    NSmartPtr<NURL> m_baseURL;
    NSmartPtr<NString> m_clientId;
    NSmartPtr<NString> m_clientSecret;
    NSmartPtr<NHTTPURLLoader> m_loader;
};
