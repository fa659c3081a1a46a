#pragma once

#include <cstdint>
#include <functional>

#include "ZuShared/object/NObject.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "transport/QVGSMessage.h"

class MQVGSManagementLink;
class NArray;
class NData;
class NDictionary;
class NHTTPResponse;
class NHTTPURLLoader;
class NMutableString;
class NNetworkReachability;
class NNumber;
class NTimer;
class QVGSCloudAccess;
class QVGSConnection;

enum QVGSConnState : int32_t {
    kQVGSConnStateNoConnection = 0,
    kQVGSConnStateConnecting = 1,
    kQVGSConnStateConnected = 2,
    kQVGSConnStateUpgradeRequired = 3,
    kQVGSConnStateServerError = 4,
    kQVGSConnStateSSLError = 5,
    kQVGSConnStateProxyError = 6,
    kQVGSConnStateSessionExpired = 7,
};

enum QVGSLoginState : int32_t {
    kQVGSLoginStateNoLogin = 0,
    kQVGSLoginStateWrongLogin = 1,
    kQVGSLoginStateLoggingIn = 2,
    kQVGSLoginStateLoggedIn = 3,
    kQVGSLoginStateLoggingOut = 4,
    kQVGSLoginStateHalfLogin = 5,
};

// The failure kinds scheduleReconnect reacts to.
enum : int32_t {
    kQVGSReconnectDisconnect = 0,
    kQVGSReconnectTLS = 1,
    kQVGSReconnectProxy = 2,
    kQVGSReconnectServer = 3,
    kQVGSReconnectCloudAccess = 4,
    kQVGSReconnectManagementLink = 5,
};

// Called with the connection after every state change.
using GSConnectionState = NSelectorList<void(QVGSConnection*)>;
// Called after a token refresh stored new tokens.
using GSConnectionTokens = NSelectorList<void()>;

// The process's client of the cloud gateway: registers the machine
// ("register"), keeps a connection and a login state and tells its listeners
// about every change, reconnects after failures with a growing delay (5 s
// doubling up to 120 s), restarts when the network becomes reachable again,
// and makes the gateway messages for everybody else. It also authenticates
// a user (password, or access and refresh tokens with their refresh) or a
// service (cloud-access credentials, a management-agent link, a client
// token), logs out, registers a push token, keeps a ping going and answers
// the user's information and permissions.
//
// Main thread only, no lock. Delayed starts go through the scheduler (the
// main thread's perform-after-delay unless a test injects its own).
class QVGSConnection : public NObject {
    N_CLASS(QVGSConnection, NObject)
public:
    static constexpr double kInitialReconnectDelay = 5.0;
    static constexpr double kMaxReconnectDelay = 120.0;

    QVGSConnection();
    ~QVGSConnection() override;

    static void sharedInstance(NSmartPtr<QVGSConnection>& out);

    // 0, or -1 when a device id is null or empty (nothing is stored then).
    int32_t configure(NURL* gatewayURL, NString* productId, NString* productName, NString* productVersion,
        int32_t mode, NDictionary* extraRegisterParams, NString* deviceUID, NString* deviceUIDSW,
        NString* forcedDataCentre);
    void setForcedSettings(NArray* acl, NDictionary* permissions, NArray* capabilities,
        NDictionary* agentSettingsConfig);
    void start();
    void stop();

    bool isConnected() const { return m_connectionState == kQVGSConnStateConnected; }
    QVGSConnState connectionState() const { return m_connectionState; }
    QVGSLoginState loginState() const { return m_loginState; }
    // The state's text; null outside the known values.
    static NString* connectionStateName(int32_t state);
    static NString* loginStateName(int32_t state);
    NString* connectionStateName() const { return connectionStateName(m_connectionState); }
    NString* loginStateName() const { return loginStateName(m_loginState); }

    void newMessage(NString* name, NDictionary* params, bool expectTimeouts, NSmartPtr<QVGSMessage>& out);
    // Null while no chat-service location is known.
    void newChatServiceMessage(NString* name, NDictionary* params, NSmartPtr<QVGSMessage>& out);

    // Reactions to failures (called by the messages and by the agent core).
    void scheduleReconnect(int32_t kind);
    void notifyUnauthorized();
    void sessionExpired();
    void upgradeRequired();
    // The reachability service's callback.
    void reachabilityChanged(bool reachable);

    // The bearer token every message sends in "Authorization"; may be null.
    void cloudAccessToken(NSmartPtr<NString>& out) const { out = m_cloudAccessToken; }
    void setCloudAccessToken(NString* token) { m_cloudAccessToken = token; }

    // User credentials. A non-empty password replaces the stored one and
    // restarts a started connection; otherwise only the login changes.
    void setLogin(NString* login, NString* password);
    // The same with the password's MD5 (32 lower-case hexadecimal digits).
    void setLoginHashingPassword(NString* login, NString* password);
    void setTokens(NString* accessToken, NString* refreshToken);
    void setPushToken(NString* token, uint64_t notificationTypes);
    void setManagementLink(MQVGSManagementLink* link);
    // Credentials of the data-centre token service: the connect step first
    // obtains the bearer token with them.
    void setCloudAccess(NURL* baseURL, NString* clientId, NString* clientSecret);
    // Nothing in the system registers as a client; tests reach that path.
    void setClientTokenForTesting(NString* token) { m_clientToken = token; }

    void logout();
    void startPing();
    // A login-challenge listener of the connection's own messages.
    void didReceiveLoginRequest(QVGSMessage* message);
    void onDataCentreSelected(int32_t code, NString* dataCentre);
    void onChatLocation(int32_t code, NString* location);

    // "email" of the user information, else the login; null when missing.
    void email(NSmartPtr<NString>& out) const;
    void name(NSmartPtr<NString>& out) const;
    void profileImage(NSmartPtr<NData>& out) const;
    void password(NSmartPtr<NString>& out) const { out = m_password; }
    void authToken(NSmartPtr<NString>& out) const;
    void accessToken(NSmartPtr<NString>& out) const { out = m_accessToken; }
    void refreshToken(NSmartPtr<NString>& out) const { out = m_refreshToken; }
    void selectedDataCentre(NSmartPtr<NString>& out) const { out = m_selectedDataCentre; }
    void chatLocation(NSmartPtr<NString>& out) const { out = m_chatLocation; }
    void managementLink(NSmartPtr<MQVGSManagementLink>& out) const;
    // Each true without permissions from the gateway.
    bool canEditGroups() const;
    bool canEditMachines() const;
    bool canViewReports() const;
    bool canRemoteControl() const;
    bool canRunSystemActions() const;
    bool canChat() const;

    void userAgent(NSmartPtr<NString>& out) const;
    void baseURL(NSmartPtr<NURL>& out) const { out = m_baseURL; }
    void sessionId(NSmartPtr<NString>& out) const { out = m_sessionId; }
    void registerMessage(NSmartPtr<QVGSMessage>& out) const { out = m_registerMessage; }
    double reconnectDelay() const { return m_reconnectDelay; }
    bool isStarted() const { return m_started; }
    bool isWaitingForReconnect() const { return m_waitingForReconnect; }
    // Whether a token refresh waits for its answer.
    bool isRefreshingTokens() const { return m_refreshLoader != nullptr; }

    // Replaces how delayed work is scheduled (tests drive time themselves).
    using Scheduler = std::function<void(NSmartPtr<NSelector> call, double seconds)>;
    void setScheduler(Scheduler scheduler) { m_scheduler = std::move(scheduler); }

    // Read by the agent core.
    NSmartPtr<NString> machineUID;
    NSmartPtr<NString> machineName;
    NSmartPtr<NArray> validatedACL;
    NSmartPtr<NArray> teams;
    NSmartPtr<NDictionary> hubInfo;
    NSmartPtr<NDictionary> gatewayPermissions;
    NSmartPtr<NDictionary> tokenInfo;
    NSmartPtr<NDictionary> userInfo;
    NSmartPtr<NArray> userPermissions;
    NSmartPtr<NNumber> loginStatus;
    bool connInfoTimeoutKnown = false;
    double connInfoTimeout = -1.0;

    GSConnectionState stateListeners;
    GSConnectionTokens tokenListeners;

    // The reply handler of the connection's own requests.
    void httpfinish(QVGSMessage* message, NDictionary* reply);

private:
    void changeState(QVGSConnState connection, QVGSLoginState login);
    void restart();
    void sendRegister();
    void sendMessage(NString* name, NDictionary* params, NSmartPtr<QVGSMessage>& out);
    void rebuildUserAgent();
    void evaluateLoginStatus();
    void cancelAll();
    void delayedStart(uint64_t stopCount);
    void delayedRestart(uint64_t stopCount);
    void startNow();
    void connectStep();
    void schedule(NSmartPtr<NSelector> call, double seconds);
    void performSoon(NSmartPtr<NSelector> call);
    bool hasPermission(const char* permission) const;
    void onCloudAccessResult(int32_t code, NString* token);
    void onLinkConnected(MQVGSManagementLink* link, int32_t code);
    void onKeyUpdaterResult(MQVGSManagementLink* link, int32_t code);
    void enterClientMode();
    void startTokenRefresh();
    void onRefreshFinished(NSmartPtr<NHTTPURLLoader> loader, int32_t code, NSmartPtr<NHTTPResponse> response,
        NSmartPtr<NData> body);
    void sendPushTokenIfNeeded();
    void onPingReply(QVGSMessage* message, NDictionary* reply);
    void onPingFailure(QVGSMessage* message, int32_t code);
    void onPingTimer(NTimer* timer);
    void pingDue(uint64_t generation);

    NSmartPtr<NURL> m_primaryURL;
    NSmartPtr<NURL> m_baseURL;
    NSmartPtr<NString> m_forcedDataCentre;
    NSmartPtr<QVGSMessage> m_registerMessage;
    int32_t m_mode = 0;
    NSmartPtr<NString> m_productId;
    NSmartPtr<NString> m_productName;
    NSmartPtr<NString> m_productVersion;
    NSmartPtr<NDictionary> m_extraRegisterParams;
    NSmartPtr<NString> m_deviceUID;
    NSmartPtr<NString> m_deviceUIDSW;
    NSmartPtr<NString> m_sessionId;
    double m_reconnectDelay = kInitialReconnectDelay;
    bool m_started = false;
    QVGSConnState m_connectionState = kQVGSConnStateNoConnection;
    bool m_waitingForReconnect = false;
    QVGSLoginState m_loginState = kQVGSLoginStateNoLogin;
    NSmartPtr<NArray> m_forcedACL;
    NSmartPtr<NDictionary> m_permissions;
    NSmartPtr<NArray> m_capabilities;
    NSmartPtr<NDictionary> m_agentSettingsConfig;
    NSmartPtr<NNetworkReachability> m_reachability;
    NSmartPtr<NMutableString> m_userAgent;
    NSmartPtr<NString> m_cloudAccessToken;
    NSmartPtr<NString> m_chatLocation;
    Scheduler m_scheduler;
    uint64_t m_stopCount = 0;

    NSmartPtr<NString> m_selectedDataCentre;
    NSmartPtr<NHTTPURLLoader> m_refreshLoader;
    NSmartPtr<QVGSMessage> m_pushTokenMessage;
    NSmartPtr<QVGSMessage> m_logoutMessage;
    NSmartPtr<QVGSMessage> m_pingMessage;
    NSmartPtr<NTimer> m_pingTimer;
    uint64_t m_pingGeneration = 0;
    bool m_hasPushToken = false;
    NSmartPtr<NString> m_pushToken;
    uint64_t m_notificationTypes = 0;
    bool m_pushTokenSent = false;
    bool m_loginAttempted = false;
    NSmartPtr<NString> m_login;
    NSmartPtr<NString> m_password;
    NSmartPtr<NString> m_accessToken;
    NSmartPtr<NString> m_expiredAccessToken;
    NSmartPtr<NString> m_refreshToken;
    NSmartPtr<NURL> m_cloudAccessBaseURL;
    NSmartPtr<NString> m_cloudAccessClientId;
    NSmartPtr<NString> m_cloudAccessClientSecret;
    NSmartPtr<QVGSCloudAccess> m_cloudAccess;
    NSmartPtr<MQVGSManagementLink> m_managementLink;
    NSmartPtr<NString> m_clientToken;
    bool m_clientRegistered = false;
};
