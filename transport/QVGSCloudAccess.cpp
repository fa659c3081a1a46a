#include "transport/QVGSCloudAccess.h"

#include <string>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NHTTPURLLoader.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "transport/QVGSMessage.h"

#define kModule "GSCloudAccess"

namespace {

constexpr double kCloudAccessTimeout = 60.0;

} // namespace

QVGSCloudAccess::QVGSCloudAccess(NURL* baseURL, NString* clientId, NString* clientSecret)
    : m_baseURL(baseURL)
    , m_clientId(clientId)
    , m_clientSecret(clientSecret)
{
}

QVGSCloudAccess::~QVGSCloudAccess()
{
    cancel();
}

void QVGSCloudAccess::requestURL(NURL* baseURL, const char* added, NSmartPtr<NURL>& out)
{
    out = nullptr;
    if (!baseURL)
        return;
    NSmartPtr<NString> scheme, host, basePath;
    NSmartPtr<NNumber> port;
    baseURL->scheme(scheme);
    baseURL->host(host);
    baseURL->port(port);
    baseURL->path(basePath);
    std::string path = basePath ? basePath->stdString() : std::string();
    std::string tail = added;
    if (path.empty()) {
        path = tail;
    } else {
        if (path.back() != '/')
            path += '/';
        path += tail.front() == '/' ? tail.substr(1) : tail;
    }
    NSmartPtr<NString> pathText;
    NString::withStdString(path, kNStringEncodingUTF8, pathText);
    NURL::withComponents(scheme, host, port, pathText, nullptr, nullptr, nullptr, out);
}

void QVGSCloudAccess::answerFromBody(NData* body, NSmartPtr<NDictionary>& out)
{
    out = nullptr;
    if (!body || body->length() == 0)
        return;
    NSmartPtr<NString> text;
    NString::withData(body, kNStringEncodingUTF8, text);
    NSmartPtr<NObject> object;
    if (!text || NJSON::parse(text, object).m_code != 0)
        return;
    out = NCast<NDictionary>(object.get());
}

bool QVGSCloudAccess::accessTokenOf(NDictionary* answer, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (answer)
        answer->getString(NSTR("access_token"), out);
    if (!out || out->length() > 0)
        return true;
    out = nullptr;
    return false;
}

void QVGSCloudAccess::tokenFromBody(NData* body, NSmartPtr<NString>& out)
{
    NSmartPtr<NDictionary> answer;
    answerFromBody(body, answer);
    (void)accessTokenOf(answer, out);
}

void QVGSCloudAccess::start()
{
    NLog(kModule, this, 3, "Running within Morvane DC, authenticating");
    startLoader("/api/2/idp/token/", "security", NSTR("grant_type=client_credentials"), true);
}

void QVGSCloudAccess::cancel()
{
    if (m_loader) {
        m_loader->cancel();
        m_loader = nullptr;
    }
}

void QVGSCloudAccess::startLoader(const char* path, const char* what, NString* body, bool basicAuthorization)
{
    NSmartPtr<NURL> url;
    requestURL(m_baseURL, path, url);
    std::string bytes = body ? body->stdString() : std::string();
    NSmartPtr<NMutableData> data;
    NMutableData::withBytes(bytes.data(), bytes.size(), data);
    NSmartPtr<NMutableHTTPRequest> request;
    NMutableHTTPRequest::create(url, NSTR("POST"), nullptr, nullptr, nullptr, nullptr, request);
    if (!request) {
        NLog(kModule, this, 1, "no %s token request", what);
        NSmartPtr<QVGSCloudAccess> hold(this);
        resultListeners.invoke(-1, nullptr);
        return;
    }
    NSmartPtr<NHTTPHeader> header;
    request->header(header);
    (void)header->setValue(NSTR("Content-Type"), NSTR("application/x-www-form-urlencoded"));
    if (basicAuthorization)
        header->setBasicAuthorization(m_clientId, m_clientSecret);
    request->setBody(data);
    // The request itself holds credentials: the log shows where it goes only.
    NLog(kModule, this, 2, "sending %s token request: %N", what, url);
    if (m_loader)
        m_loader->cancel();
    NHTTPURLLoader::create(request, m_loader);
    m_loader->setMaximumBodyLength(kQVGSMaxAnswerBytes);
    // Held weakly: the exchange thread may report after this object is gone.
    if (basicAuthorization)
        m_loader->completionListeners().addWeak(this, &QVGSCloudAccess::onSecurityToken, nullptr);
    else
        m_loader->completionListeners().addWeak(this, &QVGSCloudAccess::onAccessToken, nullptr);
    m_loader->start(kCloudAccessTimeout);
}

void QVGSCloudAccess::goodAnswer(int32_t code, NHTTPResponse* response, NData* body, NSmartPtr<NString>& out)
{
    out = nullptr;
    // The body carries the token: the log shows its length only.
    NLog(kModule, this, 2, "answer code %d, status %d, %llu body bytes", code, response ? response->statusCode() : 0,
        (unsigned long long)(body ? body->length() : 0));
    if (code < 0 || !response || response->statusCode() != 200)
        return;
    tokenFromBody(body, out);
}

void QVGSCloudAccess::onSecurityToken(NSmartPtr<NHTTPURLLoader> loader, int32_t code,
    NSmartPtr<NHTTPResponse> response, NSmartPtr<NData> body)
{
    if (loader.get() != m_loader.get())
        return;
    NSmartPtr<QVGSCloudAccess> hold(this);
    NSmartPtr<NString> token;
    goodAnswer(code, response, body, token);
    if (!token) {
        NLog(kModule, this, 1, "Failed to obtain security token");
        m_loader = nullptr;
        resultListeners.invoke(-1, nullptr);
        return;
    }
    NLog(kModule, this, 2, "Obtained security token");
    NSmartPtr<NString> form;
    NString::withFormat(form, "assertion=%N&grant_type=urn%%3Aietf%%3Aparams%%3Aoauth%%3Agrant-type%%3Ajwt-bearer",
        token);
    startLoader("/bc/idp/token", "access", form, false);
}

void QVGSCloudAccess::onAccessToken(NSmartPtr<NHTTPURLLoader> loader, int32_t code,
    NSmartPtr<NHTTPResponse> response, NSmartPtr<NData> body)
{
    if (loader.get() != m_loader.get())
        return;
    NSmartPtr<QVGSCloudAccess> hold(this);
    m_loader = nullptr;
    NSmartPtr<NString> token;
    goodAnswer(code, response, body, token);
    if (!token) {
        NLog(kModule, this, 1, "Failed to obtain access token");
        resultListeners.invoke(-1, nullptr);
        return;
    }
    NLog(kModule, this, 2, "Obtained access token");
    resultListeners.invoke(0, token);
}
