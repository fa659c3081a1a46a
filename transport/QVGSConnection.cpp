#include "transport/QVGSConnection.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NRandom.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/http/NHTTPURLLoader.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/mac/NNetworkReachability.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NTimer.h"
#include "transport/MQVGSManagementLink.h"
#include "transport/QVGSCloudAccess.h"
#include "transport/QVGSMessage.h"

#define kModule "QVGSConnection"

N_REGISTER_CLASS_NAME(QVGSConnection);

namespace {

template<typename T>
void gsConnectionImmutableCopy(T* object, NSmartPtr<T>& out)
{
    out = nullptr;
    if (!object)
        return;
    NSmartPtr<NObject> copy;
    object->copy(copy);
    out = NCast<T>(copy.get());
}

bool gsConnectionIsEmpty(NString* text)
{
    return !text || text->length() == 0;
}

// At most the first 20 characters of a session id, for the log.
void gsConnectionSessionForLog(NString* session, NSmartPtr<NString>& out)
{
    std::string text = session ? session->stdString() : std::string();
    if (text.size() > 20)
        text.resize(20);
    NString::withStdString(text, kNStringEncodingUTF8, out);
}

// The value of the first pair called `name` in a "Cookie" field value.
void gsConnectionCookieValue(NString* header, const char* name, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!header)
        return;
    std::string text = header->stdString();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        size_t first = pair.find_first_not_of(' ');
        if (first != std::string::npos)
            pair.erase(0, first);
        size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.compare(0, equals, name) == 0 && equals == std::strlen(name)) {
            NString::withStdString(pair.substr(equals + 1), kNStringEncodingUTF8, out);
            return;
        }
        start = end + 1;
    }
}

} // namespace

QVGSConnection::QVGSConnection()
{
    NNetworkReachability::newInstance(m_reachability);
    if (m_reachability)
        m_reachability->addListener(this, &QVGSConnection::reachabilityChanged);
    NMutableString::create(m_userAgent);
}

QVGSConnection::~QVGSConnection()
{
    cancelAll();
    if (m_managementLink) {
        m_managementLink->connectResultListeners().removeTarget(this);
        m_managementLink->keyUpdaterResultListeners().removeTarget(this);
    }
    m_started = false;
    m_connectionState = kQVGSConnStateNoConnection;
    if (m_reachability)
        m_reachability->removeListenersForTarget(this);
}

void QVGSConnection::sharedInstance(NSmartPtr<QVGSConnection>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

NString* QVGSConnection::connectionStateName(int32_t state)
{
    switch (state) {
    case kQVGSConnStateNoConnection:
        return NSTR("NoConnection");
    case kQVGSConnStateConnecting:
        return NSTR("Connecting");
    case kQVGSConnStateConnected:
        return NSTR("Connected");
    case kQVGSConnStateUpgradeRequired:
        return NSTR("UpgradeRequired");
    case kQVGSConnStateServerError:
        return NSTR("ServerError");
    case kQVGSConnStateSSLError:
        return NSTR("SSLError");
    case kQVGSConnStateProxyError:
        return NSTR("ProxyError");
    case kQVGSConnStateSessionExpired:
        return NSTR("SessionExpired");
    default:
        return nullptr;
    }
}

NString* QVGSConnection::loginStateName(int32_t state)
{
    switch (state) {
    case kQVGSLoginStateNoLogin:
        return NSTR("NoLogin");
    case kQVGSLoginStateWrongLogin:
        return NSTR("WrongLogin");
    case kQVGSLoginStateLoggingIn:
        return NSTR("LoggingIn");
    case kQVGSLoginStateLoggedIn:
        return NSTR("LoggedIn");
    case kQVGSLoginStateLoggingOut:
        return NSTR("LoggingOut");
    default:
        return nullptr;
    }
}

int32_t QVGSConnection::configure(NURL* gatewayURL, NString* productId, NString* productName,
    NString* productVersion, int32_t mode, NDictionary* extraRegisterParams, NString* deviceUID,
    NString* deviceUIDSW, NString* forcedDataCentre)
{
    if (gsConnectionIsEmpty(deviceUID) || gsConnectionIsEmpty(deviceUIDSW)) {
        NLog(kModule, this, 1, "bad devuid [%N] or devuidsw [%N].", deviceUID, deviceUIDSW);
        return -1;
    }
    m_primaryURL = gatewayURL;
    m_baseURL = gatewayURL;
    NSmartPtr<NString> absolute;
    if (gatewayURL)
        gatewayURL->absoluteString(absolute);
    NLog(kModule, this, 2, "primary URL: [%N].", absolute);
    m_productId = productId;
    m_productName = productName;
    m_productVersion = productVersion;
    m_mode = mode;
    m_extraRegisterParams = extraRegisterParams;
    m_deviceUID = deviceUID;
    m_deviceUIDSW = deviceUIDSW;
    m_forcedDataCentre = forcedDataCentre;
    m_clientRegistered = false;
    rebuildUserAgent();
    return 0;
}

void QVGSConnection::rebuildUserAgent()
{
    NSmartPtr<NMutableString> agent;
    NMutableString::create(agent);
    agent->appendString(m_productName);
    if (m_productName && m_productVersion) {
        agent->appendUTF8String(" ");
        agent->appendString(m_productVersion);
    }
    if (machineUID) {
        if (agent->length() > 0)
            agent->appendUTF8String(" ");
        agent->appendString(machineUID);
    }
    m_userAgent = agent;
}

void QVGSConnection::userAgent(NSmartPtr<NString>& out) const
{
    out = m_userAgent.get();
}

void QVGSConnection::setForcedSettings(NArray* acl, NDictionary* permissions, NArray* capabilities,
    NDictionary* agentSettingsConfig)
{
    if (acl) {
        NLog(kModule, this, 2, "set forced ACL");
        gsConnectionImmutableCopy(acl, m_forcedACL);
    }
    if (permissions)
        gsConnectionImmutableCopy(permissions, m_permissions);
    if (capabilities)
        gsConnectionImmutableCopy(capabilities, m_capabilities);
    if (agentSettingsConfig)
        m_agentSettingsConfig = agentSettingsConfig;
    if (m_started)
        restart();
}

void QVGSConnection::start()
{
    switch (m_connectionState) {
    case kQVGSConnStateNoConnection:
    case kQVGSConnStateServerError:
    case kQVGSConnStateSSLError:
    case kQVGSConnStateProxyError:
        restart();
        break;
    default:
        break;
    }
}

void QVGSConnection::stop()
{
    ++m_stopCount;
    cancelAll();
    m_started = false;
    m_connectionState = kQVGSConnStateNoConnection;
    connInfoTimeoutKnown = false;
    connInfoTimeout = -1.0;
}

void QVGSConnection::cancelAll()
{
    for (NSmartPtr<QVGSMessage>* message : { &m_registerMessage, &m_pushTokenMessage, &m_logoutMessage, &m_pingMessage }) {
        if (*message) {
            (*message)->cancel();
            *message = nullptr;
        }
    }
    if (m_refreshLoader) {
        m_refreshLoader->cancel();
        m_refreshLoader = nullptr;
    }
    if (m_cloudAccess) {
        m_cloudAccess->cancel();
        m_cloudAccess = nullptr;
    }
    // A ping already scheduled finds its generation outdated.
    ++m_pingGeneration;
    if (m_pingTimer) {
        m_pingTimer->invalidate();
        m_pingTimer = nullptr;
    }
    if (m_managementLink)
        m_managementLink->reset();
}

void QVGSConnection::changeState(QVGSConnState connection, QVGSLoginState login)
{
    if (connection == m_connectionState && login == m_loginState)
        return;
    if (login != m_loginState) {
        NLog(kModule, this, 2, "change state: loginState -> %d", int32_t(login));
        m_loginState = login;
    }
    if (connection != m_connectionState) {
        NLog(kModule, this, 2, "change state: connState -> %d", int32_t(connection));
        m_connectionState = connection;
    }
    NSmartPtr<QVGSConnection> hold(this);
    stateListeners.invoke(this);
}

void QVGSConnection::restart()
{
    m_started = true;
    bool credentials = m_accessToken || (m_login && m_password) || m_clientToken;
    changeState(kQVGSConnStateConnecting, credentials ? kQVGSLoginStateLoggingIn : kQVGSLoginStateNoLogin);
    m_waitingForReconnect = false;
    connectStep();
}

void QVGSConnection::connectStep()
{
    if (m_cloudAccessClientId && m_cloudAccessClientSecret) {
        if (m_cloudAccess)
            m_cloudAccess->cancel();
        m_cloudAccess = NMakeObject<QVGSCloudAccess>(m_cloudAccessBaseURL.get(), m_cloudAccessClientId.get(),
            m_cloudAccessClientSecret.get());
        m_cloudAccess->resultListeners.add(this, &QVGSConnection::onCloudAccessResult);
        m_cloudAccess->start();
        return;
    }
    if (m_managementLink) {
        if (!m_cloudAccessToken) {
            m_managementLink->connect();
            return;
        }
        NLog(kModule, this, 2, "already have cloud access token");
        performSoon(NSelectorWithTarget::create(this, &QVGSConnection::enterClientMode));
        return;
    }
    if (m_clientToken && m_clientRegistered) {
        NLog(kModule, this, 1, "Force start client, doing nothing, must not be here");
        return;
    }
    sendRegister();
}

void QVGSConnection::schedule(NSmartPtr<NSelector> call, double seconds)
{
    if (m_scheduler)
        m_scheduler(std::move(call), seconds);
    else
        NPerformAfterDelay(std::move(call), seconds);
}

void QVGSConnection::performSoon(NSmartPtr<NSelector> call)
{
    if (m_scheduler)
        m_scheduler(std::move(call), 0.0);
    else
        NPerformOnMainThread(std::move(call), false);
}

void QVGSConnection::sendRegister()
{
    NLog(kModule, this, 2, "sending client register message");
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);

    NSmartPtr<NDeviceInfo> device;
    NDeviceInfo::sharedInstance(device);
    NSmartPtr<NString> hostName;
    if (device)
        device->copyLocalHostName(hostName);
    params->setObjectForKey(hostName ? hostName.get() : NSTR("<unknown>"), NSTR("machinename"));
    params->setObjectForKey(m_deviceUID, NSTR("deviceuid"));
    if (!NIsEqual(m_deviceUIDSW, m_deviceUID))
        params->setObjectForKey(m_deviceUIDSW, NSTR("deviceuidsw"));

    NSmartPtr<NMutableDictionary> info;
    if (device)
        device->copyInfoDictionary(info);
    if (!info)
        NMutableDictionary::create(info);
    else {
        NSmartPtr<NObject> copy;
        info->mutableCopy(copy);
        info = NCast<NMutableDictionary>(copy.get());
    }
    if (m_deviceUID)
        info->setObjectForKey(m_deviceUID, NSTR("deviceuid"));
    if (m_deviceUIDSW)
        info->setObjectForKey(m_deviceUIDSW, NSTR("deviceuidsw"));
    params->setObjectForKey(info, NSTR("deviceinfodict"));
    NLog(kModule, this, 2, "devUID [%N], sw [%N].", m_deviceUID, m_deviceUIDSW);

    if (m_productId)
        params->setObjectForKey(m_productId, NSTR("product_id"));
    if (m_productVersion)
        params->setObjectForKey(m_productVersion, NSTR("product_version"));
    // The message's log shows these values redacted.
    if (m_accessToken) {
        params->setObjectForKey(m_accessToken, NSTR("access_token"));
    } else if (m_login && m_password) {
        params->setObjectForKey(m_login, NSTR("login"));
        params->setObjectForKey(m_password, NSTR("password"));
    }
    if (m_forcedACL)
        params->setObjectForKey(m_forcedACL, NSTR("acl"));
    if (m_permissions)
        params->setObjectForKey(m_permissions, NSTR("permissions"));
    if (m_capabilities)
        params->setObjectForKey(m_capabilities, NSTR("capabilities"));
    if (m_agentSettingsConfig) {
        NSmartPtr<NMutableDictionary> settings;
        NMutableDictionary::create(settings);
        for (NString* key : { NSTR("config_version"), NSTR("config_token") }) {
            NSmartPtr<NString> value;
            m_agentSettingsConfig->getString(key, value);
            if (value)
                settings->setObjectForKey(value, key);
        }
        params->setObjectForKey(settings, NSTR("agent_settings"));
    }
    if (m_clientToken) {
        params->setObjectForKey(m_clientToken, NSTR("token"));
        m_clientRegistered = true;
    }
    if (m_extraRegisterParams) {
        NSmartPtr<NMutableArray> keys;
        m_extraRegisterParams->allKeys(keys);
        for (uint64_t i = 0; keys && i < keys->count(); ++i) {
            NSmartPtr<NObject> key, value;
            keys->objectAtIndex(i, key);
            m_extraRegisterParams->objectForKey(key, value);
            if (value)
                params->setObjectForKey(value, key);
        }
    }
    NSmartPtr<QVGSMessage> message;
    sendMessage(NSTR("register"), params, message);
    if (m_registerMessage && m_registerMessage != message)
        m_registerMessage->cancel();
    m_registerMessage = message;
}

void QVGSConnection::sendMessage(NString* name, NDictionary* params, NSmartPtr<QVGSMessage>& out)
{
    NSmartPtr<NString> base;
    if (m_baseURL)
        m_baseURL->absoluteString(base);
    NLog(kModule, this, 2, "sending msg [%N] to [%N].", name, base);
    newMessage(name, params, false, out);
    out->replyListeners.add(this, &QVGSConnection::httpfinish);
    // The connection's own requests answer credential challenges with the
    // user's login.
    out->loginChallengeListeners.add(this, &QVGSConnection::didReceiveLoginRequest);
    out->send();
}

void QVGSConnection::newMessage(NString* name, NDictionary* params, bool expectTimeouts,
    NSmartPtr<QVGSMessage>& out)
{
    NSmartPtr<NString> agent;
    userAgent(agent);
    out = NMakeObject<QVGSMessage>(m_baseURL.get(), this, name, params, expectTimeouts, agent.get());
}

void QVGSConnection::newChatServiceMessage(NString* name, NDictionary* params, NSmartPtr<QVGSMessage>& out)
{
    out = nullptr;
    if (!m_chatLocation || !m_baseURL)
        return;
    NSmartPtr<NString> scheme, host;
    NSmartPtr<NNumber> port;
    m_baseURL->scheme(scheme);
    m_baseURL->host(host);
    m_baseURL->port(port);
    NSmartPtr<NURL> chatBase;
    NURL::withComponents(scheme, host, port, NSTR("/api/zelto_chat_service/v1"), nullptr, nullptr, nullptr,
        chatBase);
    NSmartPtr<NString> agent;
    userAgent(agent);
    out = NMakeObject<QVGSMessage>(chatBase.get(), this, name, params, false, agent.get());
}

void QVGSConnection::httpfinish(QVGSMessage* message, NDictionary* reply)
{
    NSmartPtr<QVGSConnection> hold(this);
    m_reconnectDelay = kInitialReconnectDelay;
    NSmartPtr<NString> name;
    message->name(name);
    NLog(kModule, this, 2, "httpfinish: %N", name);
    if (NIsEqual(name, NSTR("logout"))) {
        NLog(kModule, this, 2, "logged out");
        changeState(kQVGSConnStateNoConnection, kQVGSLoginStateNoLogin);
        restart();
        return;
    }
    if (!NIsEqual(name, NSTR("register")) || !reply)
        return;

    reply->getString(NSTR("machineuid"), machineUID);
    if (machineUID) {
        NLog(kModule, this, 2, "Computer ID: %N", machineUID);
        rebuildUserAgent();
    }
    reply->getString(NSTR("machine_name"), machineName);
    m_sessionId = nullptr;
    loginStatus = nullptr;
    m_forcedACL = nullptr;

    NSmartPtr<NURL> url;
    message->url(url);
    NSmartPtr<NString> host, path;
    if (url) {
        url->host(host);
        url->path(path);
    }
    // Every cookie the jar would send back to this host and path: the
    // gateway sets the route and the session cookie in separate fields.
    NSmartPtr<NHTTPCookieManager> jar;
    NHTTPCookieManager::shared(jar);
    NSmartPtr<NString> cookieHeader;
    if (jar && host) {
        NSmartPtr<NString> scheme;
        url->scheme(scheme);
        jar->cookieHeaderFor(host, path ? path.get() : NSTR("/"), NIsEqual(scheme, NSTR("https")), cookieHeader);
    }
    NSmartPtr<NString> session, route;
    gsConnectionCookieValue(cookieHeader, "sessionid", session);
    gsConnectionCookieValue(cookieHeader, "ROVUDOZUROZAZODIV", route);
    if (session) {
        m_sessionId = session;
        NSmartPtr<NString> shown;
        gsConnectionSessionForLog(session, shown);
        NLog(kModule, this, 2, "got session '%N'", shown);
    }
    if (route)
        NLog(kModule, this, 2, "got QC route cookie '%N'", route);
    if (!m_sessionId) {
        reply->getString(NSTR("session_id"), m_sessionId);
        if (m_sessionId) {
            NSmartPtr<NString> shown;
            gsConnectionSessionForLog(m_sessionId, shown);
            NLog(kModule, this, 2, "got session '%N'", shown);
        }
    }
    if (!m_sessionId) {
        NLog(kModule, this, 1, "no session id");
        scheduleReconnect(kQVGSReconnectServer);
        return;
    }

    reply->getNumber(NSTR("login_status"), loginStatus);
    if (!loginStatus)
        NNumber::withInt(1, loginStatus);
    reply->getDictionary(NSTR("hub_info"), hubInfo);
    if (hubInfo)
        NLog(kModule, this, 2, "hub info: %N.", hubInfo);
    reply->getArray(NSTR("validated_acl"), validatedACL);
    if (validatedACL)
        NLog(kModule, this, 2, "validated acl %N", validatedACL);
    reply->getArray(NSTR("teams"), teams);
    if (teams)
        NLog(kModule, this, 2, "teams: %N.", teams);
    reply->getDictionary(NSTR("permissions"), gatewayPermissions);
    if (gatewayPermissions)
        NLog(kModule, this, 2, "permissions %N", gatewayPermissions);
    reply->getDictionary(NSTR("token_info"), tokenInfo);
    reply->getDictionary(NSTR("user_info"), userInfo);
    reply->getArray(NSTR("user_permissions"), userPermissions);
    NSmartPtr<NNumber> interval;
    reply->getNumber(NSTR("conninfo_timeout"), interval);
    if (interval) {
        connInfoTimeoutKnown = true;
        connInfoTimeout = double(interval->int64Value());
    }
    evaluateLoginStatus();
    sendPushTokenIfNeeded();
}

void QVGSConnection::evaluateLoginStatus()
{
    int32_t status = loginStatus ? loginStatus->intValue() : 1;
    switch (status) {
    case 1:
        changeState(kQVGSConnStateConnected, kQVGSLoginStateLoggedIn);
        break;
    case -2:
        NLog(kModule, this, 2, "half login state");
        changeState(kQVGSConnStateConnected, kQVGSLoginStateHalfLogin);
        break;
    case -1:
        if (m_accessToken && m_refreshToken) {
            m_expiredAccessToken = m_accessToken;
            m_accessToken = nullptr;
            NLog(kModule, this, 2, "access token expired, trying to refresh");
            startTokenRefresh();
        } else if (m_expiredAccessToken) {
            NLog(kModule, this, 1, "already have expired token, refresh failed?");
            changeState(kQVGSConnStateConnected, kQVGSLoginStateWrongLogin);
        } else {
            changeState(kQVGSConnStateConnected, kQVGSLoginStateNoLogin);
        }
        break;
    default:
        NLog(kModule, this, 2, "login result %d", status);
        m_expiredAccessToken = nullptr;
        m_accessToken = nullptr;
        m_refreshToken = nullptr;
        changeState(kQVGSConnStateConnected, kQVGSLoginStateNoLogin);
        break;
    }
}

void QVGSConnection::scheduleReconnect(int32_t kind)
{
    if (m_waitingForReconnect)
        return;
    m_waitingForReconnect = true;
    switch (kind) {
    case kQVGSReconnectTLS:
        changeState(kQVGSConnStateSSLError, kQVGSLoginStateNoLogin);
        break;
    case kQVGSReconnectProxy:
        changeState(kQVGSConnStateProxyError, kQVGSLoginStateNoLogin);
        break;
    case kQVGSReconnectServer:
        changeState(kQVGSConnStateServerError, kQVGSLoginStateNoLogin);
        m_reconnectDelay = std::max(m_reconnectDelay, double(30 + NRandom::random() % 60));
        break;
    default:
        changeState(kQVGSConnStateNoConnection, kQVGSLoginStateNoLogin);
        break;
    }
    hubInfo = nullptr;
    connInfoTimeoutKnown = false;
    connInfoTimeout = -1.0;
    if (!m_started)
        return;
    NLog(kModule, this, 2, "scheduling reconnect in %1.1f sec", m_reconnectDelay);
    schedule(NSelectorWithTarget::create(this, &QVGSConnection::delayedStart, m_stopCount), m_reconnectDelay);
    if (kind != kQVGSReconnectDisconnect || m_mode == 1 || m_mode == 2)
        m_reconnectDelay = std::min(m_reconnectDelay * 2, kMaxReconnectDelay);
}

// A stop in between makes a pending start void: a stopped client stays
// stopped until someone starts it.
void QVGSConnection::delayedStart(uint64_t stopCount)
{
    if (stopCount != m_stopCount) {
        NLog(kModule, this, 2, "stopped since the reconnect was scheduled; not starting");
        return;
    }
    start();
}

void QVGSConnection::delayedRestart(uint64_t stopCount)
{
    if (stopCount != m_stopCount) {
        NLog(kModule, this, 2, "stopped since the restart was scheduled; not starting");
        return;
    }
    restart();
}

void QVGSConnection::notifyUnauthorized()
{
    NLog(kModule, this, 2, "notify unauthorized");
    if (m_managementLink)
        m_managementLink->reset();
    m_cloudAccessToken = nullptr;
    if (m_waitingForReconnect) {
        NLog(kModule, this, 2, "already waiting for reconnect");
        return;
    }
    m_waitingForReconnect = true;
    changeState(kQVGSConnStateNoConnection, kQVGSLoginStateNoLogin);
    if (!m_started)
        return;
    NLog(kModule, this, 2, "force starting in %f", m_reconnectDelay);
    schedule(NSelectorWithTarget::create(this, &QVGSConnection::delayedRestart, m_stopCount), m_reconnectDelay);
}

void QVGSConnection::sessionExpired()
{
    if (!m_started)
        return;
    performSoon(NSelectorWithTarget::create(this, &QVGSConnection::startNow));
}

void QVGSConnection::startNow()
{
    if (m_waitingForReconnect) {
        NLog(kModule, this, 2, "already waiting for reconnect");
        return;
    }
    if (m_clientToken && m_clientRegistered) {
        NLog(kModule, this, 1, "session expired in client mode");
        changeState(kQVGSConnStateSessionExpired, kQVGSLoginStateNoLogin);
        return;
    }
    m_waitingForReconnect = true;
    changeState(kQVGSConnStateNoConnection, kQVGSLoginStateNoLogin);
    restart();
}

void QVGSConnection::upgradeRequired()
{
    if (!m_started)
        return;
    NLog(kModule, this, 1, "server told upgrade is required");
    changeState(kQVGSConnStateUpgradeRequired, kQVGSLoginStateNoLogin);
}

void QVGSConnection::reachabilityChanged(bool reachable)
{
    if (!reachable || !m_waitingForReconnect)
        return;
    NLog(kModule, this, 2, "Reachability changed (now reachable).");
    switch (m_connectionState) {
    case kQVGSConnStateNoConnection:
    case kQVGSConnStateServerError:
    case kQVGSConnStateSSLError:
    case kQVGSConnStateProxyError:
        restart();
        break;
    default:
        break;
    }
}
