// The gateway connection's account and auxiliary operations: user login and
// tokens with their refresh, logout, the push token, the keep-alive ping,
// the user's information and permissions, the service paths of the connect
// step (cloud access, management-agent link, client mode), the data-centre
// selection and the chat-service location. Main thread only, like the rest
// of QVGSConnection.

#include "transport/QVGSConnection.h"

#include <string>

#include "ZuShared/coding/NMD5.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/http/NHTTPAuthChallenge.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/http/NHTTPURLLoader.h"
#include "ZuShared/http/NMutableHTTPRequest.h"
#include "ZuShared/system/NLocale.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NTimer.h"
#include "transport/MQVGSManagementLink.h"
#include "transport/QVGSCloudAccess.h"
#include "transport/QVGSMessage.h"

#define kModule "QVGSConnection"

namespace {

constexpr double kGSRefreshTimeout = 60.0;
constexpr double kGSPingInterval = 60.0;

bool gsAccountIsEmpty(NString* text)
{
    return !text || text->length() == 0;
}

// What the log shows of a secret: whether it is there.
NString* gsAccountShown(NString* secret)
{
    return secret ? NSTR("<redacted>") : NSTR("<none>");
}

// The refresh query's parameters: the real ones, or the log's copy.
void gsAccountRefreshQuery(NString* productId, NString* expired, NString* refresh, bool forLog,
    NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    if (productId)
        params->setObjectForKey(productId, NSTR("client_id"));
    if (expired)
        params->setObjectForKey(forLog ? NSTR("<redacted>") : expired, NSTR("access_token"));
    if (refresh)
        params->setObjectForKey(forLog ? NSTR("<redacted>") : refresh, NSTR("refresh_token"));
    params->setObjectForKey(NSTR("refresh_token"), NSTR("grant_type"));
    NURL::queryStringWithDictionary(params, out);
}

} // namespace

void QVGSConnection::managementLink(NSmartPtr<MQVGSManagementLink>& out) const
{
    out = m_managementLink;
}

void QVGSConnection::setLogin(NString* login, NString* password)
{
    m_login = login;
    if (gsAccountIsEmpty(password))
        return;
    m_password = password;
    if (m_started)
        restart();
}

void QVGSConnection::setLoginHashingPassword(NString* login, NString* password)
{
    if (gsAccountIsEmpty(password)) {
        setLogin(login, nullptr);
        return;
    }
    NSmartPtr<NString> hashed;
    NMD5::hexDigestOfString(password, false, hashed);
    setLogin(login, hashed);
}

void QVGSConnection::setTokens(NString* accessToken, NString* refreshToken)
{
    m_accessToken = accessToken;
    m_refreshToken = refreshToken;
    m_expiredAccessToken = nullptr;
    NLog(kModule, this, 2, "setTokens");
    if (m_started)
        restart();
}

void QVGSConnection::setPushToken(NString* token, uint64_t notificationTypes)
{
    m_hasPushToken = true;
    m_pushToken = token;
    m_notificationTypes = notificationTypes;
    sendPushTokenIfNeeded();
}

void QVGSConnection::setManagementLink(MQVGSManagementLink* link)
{
    if (m_managementLink) {
        m_managementLink->connectResultListeners().removeTarget(this);
        m_managementLink->keyUpdaterResultListeners().removeTarget(this);
    }
    m_managementLink = link;
    if (!link)
        return;
    link->connectResultListeners().add(this, &QVGSConnection::onLinkConnected);
    link->keyUpdaterResultListeners().add(this, &QVGSConnection::onKeyUpdaterResult);
}

void QVGSConnection::setCloudAccess(NURL* baseURL, NString* clientId, NString* clientSecret)
{
    m_cloudAccessBaseURL = baseURL;
    m_cloudAccessClientId = clientId;
    m_cloudAccessClientSecret = clientSecret;
}

void QVGSConnection::onCloudAccessResult(int32_t code, NString* token)
{
    NSmartPtr<QVGSConnection> hold(this);
    if (code < 0 || !token) {
        NLog(kModule, this, 1, "Failed to obtain cloud access token");
        scheduleReconnect(kQVGSReconnectCloudAccess);
        return;
    }
    m_cloudAccessToken = token;
    sendRegister();
}

void QVGSConnection::onLinkConnected(MQVGSManagementLink* link, int32_t code)
{
    NSmartPtr<QVGSConnection> hold(this);
    if (code < 0) {
        NLog(kModule, this, 1, "management agent link failed: %d", code);
        m_cloudAccessToken = nullptr;
        scheduleReconnect(kQVGSReconnectManagementLink);
        return;
    }
    NLog(kModule, this, 2, "management agent link connected");
    NSmartPtr<NURL> linkURL;
    link->url(linkURL);
    if (linkURL) {
        NSmartPtr<NString> scheme, host, path;
        NSmartPtr<NNumber> port;
        linkURL->scheme(scheme);
        linkURL->host(host);
        linkURL->port(port);
        if (m_primaryURL)
            m_primaryURL->path(path);
        NURL::withComponents(scheme, host, port, path, nullptr, nullptr, nullptr, m_baseURL);
        NSmartPtr<NString> shown;
        if (m_baseURL)
            m_baseURL->absoluteString(shown);
        NLog(kModule, this, 2, "modified URL is %N", shown);
    }
    link->token(m_cloudAccessToken);
    performSoon(NSelectorWithTarget::create(this, &QVGSConnection::enterClientMode));
}

void QVGSConnection::onKeyUpdaterResult(MQVGSManagementLink*, int32_t code)
{
    if (code != kQVGSResultUnauthorized)
        return;
    NLog(kModule, this, 1, "Unauthorized response from JWKS updater");
    notifyUnauthorized();
}

void QVGSConnection::enterClientMode()
{
    NSmartPtr<QVGSConnection> hold(this);
    m_reconnectDelay = kInitialReconnectDelay;
    // The User-Agent keeps the computer id it was built with.
    machineUID = NSTR("");
    machineName = nullptr;
    m_forcedACL = nullptr;
    m_sessionId = NSTR("outdated");
    NNumber::withInt(1, loginStatus);
    evaluateLoginStatus();
}

void QVGSConnection::didReceiveLoginRequest(QVGSMessage* message)
{
    NSmartPtr<QVGSConnection> hold(this);
    if (m_loginAttempted) {
        NLog(kModule, this, 1, "didReceiveLoginRequest: bad login");
        m_loginAttempted = false;
        changeState(m_connectionState, kQVGSLoginStateWrongLogin);
        message->cancel();
        return;
    }
    NLog(kModule, this, 2, "didReceiveLoginRequest: attempting login");
    if (!gsAccountIsEmpty(m_login) && m_password) {
        m_loginAttempted = true;
        NSmartPtr<NHTTPCredential> credential;
        NHTTPCredential::create(m_login, m_password, credential);
        message->answerChallenge(credential);
        return;
    }
    changeState(m_connectionState, kQVGSLoginStateNoLogin);
    message->cancel();
}

void QVGSConnection::startTokenRefresh()
{
    NSmartPtr<NString> tokenURL;
    if (tokenInfo)
        tokenInfo->getString(NSTR("token"), tokenURL);
    if (gsAccountIsEmpty(tokenURL)) {
        // Without a token service there is no refresh: a plain failure, so
        // the next registration goes without the expired token.
        NLog(kModule, this, 1, "no token URL to refresh with");
        scheduleReconnect(kQVGSReconnectDisconnect);
        return;
    }
    NSmartPtr<NString> query, shownQuery, text, shown;
    gsAccountRefreshQuery(m_productId, m_expiredAccessToken, m_refreshToken, false, query);
    gsAccountRefreshQuery(m_productId, m_expiredAccessToken, m_refreshToken, true, shownQuery);
    NString::withFormat(text, "%N?%N", tokenURL.get(), query.get());
    NString::withFormat(shown, "%N?%N", tokenURL.get(), shownQuery.get());
    NLog(kModule, this, 2, "refresh token request: %N", shown);
    NSmartPtr<NURL> url;
    NURL::withString(text, url);
    NSmartPtr<NMutableHTTPRequest> request;
    if (url)
        NMutableHTTPRequest::create(url, NSTR("GET"), nullptr, nullptr, nullptr, nullptr, request);
    if (!request) {
        NLog(kModule, this, 1, "refresh token URL unusable");
        scheduleReconnect(kQVGSReconnectDisconnect);
        return;
    }
    if (m_refreshLoader)
        m_refreshLoader->cancel();
    NHTTPURLLoader::create(request, m_refreshLoader);
    m_refreshLoader->setMaximumBodyLength(kQVGSMaxAnswerBytes);
    // Held weakly: the exchange thread may report after this object is gone.
    m_refreshLoader->completionListeners().addWeak(this, &QVGSConnection::onRefreshFinished, nullptr);
    m_refreshLoader->start(kGSRefreshTimeout);
}

void QVGSConnection::onRefreshFinished(NSmartPtr<NHTTPURLLoader> loader, int32_t code,
    NSmartPtr<NHTTPResponse> response, NSmartPtr<NData> body)
{
    if (loader.get() != m_refreshLoader.get())
        return;
    NSmartPtr<QVGSConnection> hold(this);
    m_refreshLoader = nullptr;
    NSmartPtr<NDictionary> answer;
    if (code == 0 && response && response->statusCode() == 200)
        QVGSCloudAccess::answerFromBody(body, answer);
    if (!answer) {
        NLog(kModule, this, 1, "Refresh token failed: code %d, status %d", code, response ? response->statusCode() : 0);
        scheduleReconnect(kQVGSReconnectDisconnect);
        return;
    }
    NSmartPtr<NNumber> status;
    answer->getNumber(NSTR("status"), status);
    if (!status) {
        NLog(kModule, this, 1, "Refresh token bad status from server");
        changeState(kQVGSConnStateConnected, kQVGSLoginStateWrongLogin);
        return;
    }
    if (status->intValue() != 0) {
        NLog(kModule, this, 1, "Refresh token status %d", status->intValue());
        changeState(kQVGSConnStateConnected, kQVGSLoginStateWrongLogin);
        return;
    }
    // An empty access token is none, and an answer that gives one is no
    // refresh: the refresh token it came with is not taken, the one held
    // stays for the next try. An answer without any "access_token" stores
    // what it holds and registers again.
    NSmartPtr<NString> accessToken;
    if (!QVGSCloudAccess::accessTokenOf(answer, accessToken)) {
        NLog(kModule, this, 1, "Refresh token answer holds an empty access token");
        scheduleReconnect(kQVGSReconnectDisconnect);
        return;
    }
    m_accessToken = accessToken;
    m_expiredAccessToken = nullptr;
    answer->getString(NSTR("refresh_token"), m_refreshToken);
    NLog(kModule, this, 2, "refresh: accesstoken %N\nrefreshtoken %N", gsAccountShown(m_accessToken),
        gsAccountShown(m_refreshToken));
    tokenListeners.invoke();
    restart();
}

void QVGSConnection::logout()
{
    NSmartPtr<QVGSConnection> hold(this);
    cancelAll();
    m_login = nullptr;
    m_password = nullptr;
    m_accessToken = nullptr;
    m_expiredAccessToken = nullptr;
    m_refreshToken = nullptr;
    tokenInfo = nullptr;
    userInfo = nullptr;
    connInfoTimeoutKnown = false;
    connInfoTimeout = -1.0;
    changeState(m_connectionState, kQVGSLoginStateLoggingOut);
    if (m_connectionState != kQVGSConnStateConnected)
        return;
    sendMessage(NSTR("logout"), nullptr, m_logoutMessage);
}

void QVGSConnection::sendPushTokenIfNeeded()
{
    if (m_pushTokenSent || !m_hasPushToken || m_connectionState != kQVGSConnStateConnected)
        return;
    m_pushTokenSent = true;
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    if (m_pushToken) {
        params->setObjectForKey(m_pushToken, NSTR("push_token"));
        NSmartPtr<NNumber> types;
        NNumber::withUInt64(m_notificationTypes, types);
        params->setObjectForKey(types, NSTR("notification_types"));
        NSmartPtr<NString> language;
        NLocale::preferredLanguage(language);
        if (language)
            params->setObjectForKey(language, NSTR("locale"));
    }
    NSmartPtr<QVGSMessage> previous = m_pushTokenMessage;
    sendMessage(NSTR("pushtokenupdate"), params, m_pushTokenMessage);
    if (previous && previous != m_pushTokenMessage)
        previous->cancel();
}

void QVGSConnection::startPing()
{
    NLog(kModule, this, 2, "start client ping [%p]", this);
    if (m_pingMessage)
        m_pingMessage->cancel();
    newMessage(NSTR("ping"), nullptr, false, m_pingMessage);
    m_pingMessage->replyListeners.add(this, &QVGSConnection::onPingReply);
    m_pingMessage->failureListeners.add(this, &QVGSConnection::onPingFailure);
    m_pingMessage->send();
}

void QVGSConnection::onPingReply(QVGSMessage*, NDictionary* reply)
{
    NLog(kModule, this, 2, "got GS ping reply [%p]", this);
    NSmartPtr<NString> session;
    if (reply)
        reply->getString(NSTR("session_id"), session);
    if (session) {
        NLog(kModule, this, 2, "got new session id");
        m_sessionId = session;
    }
    if (m_pingTimer)
        m_pingTimer->invalidate();
    m_pingTimer = nullptr;
    uint64_t generation = ++m_pingGeneration;
    if (m_scheduler) {
        m_scheduler(NSelectorWithTarget::create(this, &QVGSConnection::pingDue, generation), kGSPingInterval);
        return;
    }
    NTimer::scheduledTimer(NTimerCallback::create(this, &QVGSConnection::onPingTimer), false, nullptr,
        kGSPingInterval, m_pingTimer);
}

void QVGSConnection::onPingFailure(QVGSMessage*, int32_t code)
{
    NLog(kModule, this, 1, "failed GS ping reply %d [%p]", code, this);
    changeState(kQVGSConnStateServerError, kQVGSLoginStateNoLogin);
}

void QVGSConnection::onPingTimer(NTimer*)
{
    m_pingTimer = nullptr;
    startPing();
}

void QVGSConnection::pingDue(uint64_t generation)
{
    if (generation == m_pingGeneration)
        startPing();
}

void QVGSConnection::onDataCentreSelected(int32_t code, NString* dataCentre)
{
    NLog(kModule, this, 2, "Select DC result %d -> %N", code, dataCentre);
    if (code < 0) {
        scheduleReconnect(kQVGSReconnectDisconnect);
        return;
    }
    m_selectedDataCentre = dataCentre;
    NSmartPtr<NString> text;
    NString::withFormat(text, "%N/share/api/zelto_desktop_service/v1/qa", dataCentre);
    NSmartPtr<NURL> url;
    NURL::withString(text, url);
    m_primaryURL = url;
    m_baseURL = url;
    connectStep();
}

void QVGSConnection::onChatLocation(int32_t code, NString* location)
{
    if (code >= 0 && location) {
        NLog(kModule, this, 2, "Got zelto-chat-service unit location: %N", location);
        m_chatLocation = location;
        return;
    }
    NLog(kModule, this, 1, "Failed to obtain zelto-chat-service unit location");
}

void QVGSConnection::email(NSmartPtr<NString>& out) const
{
    out = nullptr;
    if (!userInfo) {
        out = m_login;
        return;
    }
    userInfo->getString(NSTR("email"), out);
}

void QVGSConnection::name(NSmartPtr<NString>& out) const
{
    out = nullptr;
    if (userInfo)
        userInfo->getString(NSTR("name"), out);
}

void QVGSConnection::profileImage(NSmartPtr<NData>& out) const
{
    out = nullptr;
    NSmartPtr<NDictionary> image;
    if (userInfo)
        userInfo->getDictionary(NSTR("profileimage"), image);
    if (image)
        image->getData(NSTR("data"), out);
}

void QVGSConnection::authToken(NSmartPtr<NString>& out) const
{
    out = nullptr;
    if (tokenInfo)
        tokenInfo->getString(NSTR("auth"), out);
}

bool QVGSConnection::hasPermission(const char* permission) const
{
    if (!userPermissions)
        return true;
    NSmartPtr<NString> text;
    NString::withUTF8String(permission, text);
    return userPermissions->containsObject(text);
}

bool QVGSConnection::canEditGroups() const
{
    return hasPermission("edit_groups");
}

bool QVGSConnection::canEditMachines() const
{
    return hasPermission("edit_machines");
}

bool QVGSConnection::canViewReports() const
{
    return hasPermission("reports");
}

bool QVGSConnection::canRemoteControl() const
{
    return hasPermission("remote_control");
}

bool QVGSConnection::canRunSystemActions() const
{
    return hasPermission("system_actions");
}

bool QVGSConnection::canChat() const
{
    return hasPermission("chat");
}
