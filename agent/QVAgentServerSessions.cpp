// The session path of direct viewers: which of the Mac's login sessions a
// viewer may choose (the console, the "virtual console" behind the screen
// locker, a new login session on request), the table of session agents
// (processes inside login sessions that serve the viewer's channels over the
// user-proxy link), the queue of admissions that wait for a session agent
// or a login session, and the starting ("kickstart") of session agents.
// Every entry point takes the module's lock.
#include "agent/QVAgentServer.h"

#include <cctype>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/mac/NScreenLocker.h"
#include "ZuShared/mac/NSystemSession.h"
#include "ZuShared/mac/NSystemSessionsManager.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "agent/QVAgentKickstarter.h"
#include "agent/QVAgentServerSessionInfo.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "protocol/QVPAuthRecords.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "protocol/QVPServerParams.h"

#define kModule "QVAgentServer"

namespace {

constexpr int32_t kSessionAuthNone = 0;
constexpr int32_t kSessionAuthAskObserve = 2;
constexpr int32_t kSessionAuthAskControl = 3;
constexpr int32_t kSessionAuthAccessCode = 5;
constexpr int32_t kSessionAuthLocalAccount = 6;
constexpr int32_t kSessionAuthAskFileTransfer = 8;
constexpr int32_t kSessionAuthSessionToken = 9;

// Why a queued admission ends.
constexpr int32_t kSessionNoUserSession = -10131;
constexpr int32_t kSessionConsoleLocked = -10121;
constexpr int32_t kSessionOnlyLoginWindow = -10119;
constexpr int32_t kSessionTokenRecordGone = -10134;
constexpr int32_t kSessionCreationFailed = -10132;
constexpr int32_t kSessionAgentFailed = -10150;
constexpr int32_t kSessionAgentUnconfirmed = -10109;
// -10109 reaches the viewer as this auth result.
constexpr int32_t kSessionAskTimedOut = -3;

const char kNewSessionID[] = "__newSession__";
const char kRoleRemoteControl[] = "remoteControl";
const char kRoleTask[] = "task";

bool sessionIsAskMethod(int32_t method)
{
    return method == kSessionAuthAskObserve || method == kSessionAuthAskControl
        || method == kSessionAuthAskFileTransfer;
}

void sessionIdentifier(NSystemSession* session, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (session)
        session->copyIdentifier(out);
}

bool sessionSameText(NString* a, NString* b)
{
    return a && b && a->isEqual(b);
}

bool sessionSameTextIgnoringCase(NString* a, NString* b)
{
    if (!a || !b)
        return false;
    // Whole texts: a name that goes on after a zero character is another
    // name.
    std::string left = a->encodedBytes();
    std::string right = b->encodedBytes();
    if (left.size() != right.size())
        return false;
    for (size_t i = 0; i < left.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(left[i])) != std::tolower(static_cast<unsigned char>(right[i])))
            return false;
    }
    return true;
}

// A copy of an agent's entry with its secrets hidden, for the log.
void sessionRedactedEntry(NObject* entry, NSmartPtr<NObject>& out)
{
    out = entry;
    NDictionary* dictionary = NCast<NDictionary>(entry);
    if (!dictionary)
        return;
    NSmartPtr<NMutableDictionary> copy;
    NMutableDictionary::mutableCopyOf(dictionary, copy);
    if (!copy)
        return;
    for (const char* key : { "secret", "token" }) {
        NSmartPtr<NString> name;
        NString::withUTF8String(key, name);
        NSmartPtr<NObject> value;
        copy->objectForKey(name, value);
        if (value)
            copy->setObjectForKey(NSTR("--redacted--"), name);
    }
    out = copy.get();
}

} // namespace

void QVAgentServer::updateSessionAgents(NDictionary* agents)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 3, "updated session agents:");
    NSmartPtr<NMutableArray> keys;
    if (agents)
        agents->allKeys(keys);
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NSmartPtr<NObject> entry;
        agents->objectForKey(keys->objectAtIndexNoRetain(i), entry);
        NSmartPtr<NObject> shown;
        sessionRedactedEntry(entry, shown);
        NLog(kModule, nullptr, 3, "agent: %N", shown.get());
    }
    NLog(kModule, nullptr, 3, "updated session agents finish");
    m_sessionAgents = nullptr;
    if (agents)
        NDictionary::copyOf(agents, m_sessionAgents);
    checkAgentAuthQueue();
}

void QVAgentServer::sessionsForCredentials(QVPServerAuthCredentials* credentials, NSmartPtr<NArray>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    NSmartPtr<NSystemSessionsManager> manager;
    NSystemSessionsManager::sharedInstance(manager);
    NSmartPtr<NSystemSession> console;
    if (manager)
        manager->copyConsoleSession(console);
    if (!console) {
        NLog(kModule, nullptr, 3, "we don't have console session yet");
        return;
    }
    bool localAccount = credentials && credentials->m_method == kSessionAuthLocalAccount;
    NSmartPtr<NArray> candidates;
    if (localAccount)
        manager->copySessions(candidates);
    else
        NArray::withObject(console.get(), candidates);
    bool userHasSession = false;
    NSmartPtr<NMutableArray> sessions;
    filterSessions(candidates, localAccount ? credentials->m_user.get() : nullptr,
        credentials ? credentials->m_systemUser.get() : nullptr,
        credentials && credentials->m_intent == QVPCmdIntents::kIntentFileTransfer, userHasSession, sessions);
    NLog(kModule, nullptr, 3, "resulting sessions %N", sessions.get());
    NSmartPtr<NMutableArray> entries;
    sessionListEntries(sessions, entries);
    if (localAccount && !userHasSession && m_settings && m_settings->boolForKey(kQVAgentAllowKobaSessionCreation)) {
        NSmartPtr<NString> newSession;
        NString::withUTF8String(kNewSessionID, newSession);
        NSmartPtr<NDictionary> entry;
        NDictionary::withObjectForKey(newSession.get(), NSTR("sessionID"), entry);
        entries->addObject(entry.get());
    }
    out = entries.get();
}

void QVAgentServer::filterSessions(NArray* sessions, NString* user, NObject*, bool fileTransfer, bool& userHasSession,
    NSmartPtr<NMutableArray>& out)
{
    NMutexLocker locker(m_mutex);
    NMutableArray::create(out);
    userHasSession = false;
    bool allowAdministrators = m_settings && m_settings->boolForKey(kQVAgentAllowAdminConnectAnyKobaSession);
    for (uint64_t i = 0; user && sessions && i < sessions->count() && !userHasSession; ++i) {
        NSystemSession* session = NCast<NSystemSession>(sessions->objectAtIndexNoRetain(i));
        if (!session || !session->isSelectable())
            continue;
        NSmartPtr<NString> name;
        session->copyUserName(name);
        userHasSession = sessionSameTextIgnoringCase(name, user);
    }
    for (uint64_t i = 0; sessions && i < sessions->count(); ++i) {
        NSystemSession* session = NCast<NSystemSession>(sessions->objectAtIndexNoRetain(i));
        if (!session || !session->isSelectable())
            continue;
        bool loginWindow = session->isLoginWindow();
        if (fileTransfer && loginWindow) {
            NLog(kModule, nullptr, 3, "session %N is login, not allowed for FT, skipping", session);
            continue;
        }
        if (user && !loginWindow && !session->isOwnedBy(user, nullptr, allowAdministrators)) {
            NLog(kModule, nullptr, 3, "session %N is forbidden for this user, skipping", session);
            continue;
        }
        if (!loginWindow) {
            out->addObject(session);
            continue;
        }
        if (!session->isOnConsole()) {
            NLog(kModule, nullptr, 3,
                "session %N is root, but not on console, could be logon session temp, skipping", session);
            continue;
        }
        if (userHasSession) {
            NLog(kModule, nullptr, 3,
                "session %N is login, on console, but we already have session of logging in user, so not offering it",
                session);
            continue;
        }
        out->addObject(session);
    }
}

void QVAgentServer::sessionListEntries(NArray* sessions, NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    for (uint64_t i = 0; sessions && i < sessions->count(); ++i) {
        NSystemSession* session = NCast<NSystemSession>(sessions->objectAtIndexNoRetain(i));
        if (!session)
            continue;
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        NSmartPtr<NString> text;
        session->copyIdentifier(text);
        if (text)
            entry->setObjectForKey(text.get(), NSTR("sessionID"));
        session->copyUserName(text);
        if (text)
            entry->setObjectForKey(text.get(), NSTR("username"));
        session->copyDomain(text);
        if (text)
            entry->setObjectForKey(text.get(), NSTR("domain"));
        session->copyLongUserName(text);
        if (text)
            entry->setObjectForKey(text.get(), NSTR("longUsername"));
        entry->setBoolForKey(session->isOnConsole(), NSTR("isConsole"));
        entry->setBoolForKey(session->isLoginWindow(), NSTR("isRoot"));
        session->copyKind(text);
        if (text)
            entry->setObjectForKey(text.get(), NSTR("protocol"));
        out->addObject(entry.get());
    }
}

void QVAgentServer::findConsoleSession(bool& locked, NSmartPtr<NSystemSession>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    NSmartPtr<NSystemSessionsManager> manager;
    NSystemSessionsManager::sharedInstance(manager);
    NSmartPtr<NSystemSession> console;
    if (manager)
        manager->copyConsoleSession(console);
    if (!console) {
        NLog(kModule, nullptr, 3, "console session not found");
        return;
    }
    if (!console->isLoginWindow()) {
        out = console;
        return;
    }
    NSmartPtr<NScreenLocker> screenLocker;
    NScreenLocker::sharedInstance(screenLocker);
    if (!screenLocker || !screenLocker->isLocked()) {
        out = console;
        return;
    }
    // The lock screen holds the console: the user's own session behind it
    // is the console that counts.
    locked = true;
    NSmartPtr<NString> lockedID;
    screenLocker->copyLockedSessionIdentifier(lockedID);
    NLog(kModule, nullptr, 3, "console session is locked, searching for virtual console %N", lockedID.get());
    NSmartPtr<NArray> sessions;
    manager->copySessions(sessions);
    for (uint64_t i = 0; sessions && i < sessions->count(); ++i) {
        NSystemSession* session = NCast<NSystemSession>(sessions->objectAtIndexNoRetain(i));
        NLog(kModule, nullptr, 3, "checking %N", session);
        NSmartPtr<NString> identifier;
        sessionIdentifier(session, identifier);
        if (sessionSameText(identifier, lockedID)) {
            NLog(kModule, nullptr, 3, "found session %N", session);
            out = session;
            return;
        }
    }
    NLog(kModule, nullptr, 3, "virtual console session not found");
}

void QVAgentServer::sessionForRequest(NSystemSessionsManager* manager, QVPServerAuthCredentials* credentials,
    int32_t& failCode, NString* specific, NSmartPtr<NSystemSession>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    failCode = kSessionNoUserSession;
    if (!manager || !credentials)
        return;
    int32_t method = credentials->m_method;
    if (method == kSessionAuthNone || method == kSessionAuthAccessCode) {
        manager->copyConsoleSession(out);
        return;
    }
    if (sessionIsAskMethod(method)) {
        bool locked = false;
        NSmartPtr<NSystemSession> console;
        findConsoleSession(locked, console);
        if (locked) {
            NLog(kModule, nullptr, 3, "but console session is locked");
            failCode = kSessionConsoleLocked;
            return;
        }
        if (console && console->isLoginWindow()) {
            NLog(kModule, nullptr, 3, "we only have login session under console, no one to ask");
            failCode = kSessionOnlyLoginWindow;
            return;
        }
        out = console;
        return;
    }
    if (method != kSessionAuthLocalAccount)
        return;
    NSmartPtr<NArray> sessions;
    manager->copySessions(sessions);
    bool userHasSession = false;
    NSmartPtr<NMutableArray> filtered;
    filterSessions(sessions, credentials->m_user, credentials->m_systemUser,
        credentials->m_intent == QVPCmdIntents::kIntentFileTransfer, userHasSession, filtered);
    if (!filtered->count())
        return;
    for (uint64_t i = 0; specific && i < filtered->count(); ++i) {
        NSystemSession* session = NCast<NSystemSession>(filtered->objectAtIndexNoRetain(i));
        NSmartPtr<NString> identifier;
        sessionIdentifier(session, identifier);
        if (sessionSameText(identifier, specific)) {
            NLog(kModule, nullptr, 3, "matched specific session %N for user %N", session, credentials->m_user.get());
            out = session;
            return;
        }
    }
    out = NCast<NSystemSession>(filtered->objectAtIndexNoRetain(0));
    NLog(kModule, nullptr, 3, "matched session %N for user %N, was specific %N", out.get(), credentials->m_user.get(),
        specific);
}

void QVAgentServer::findSessionAgent(NString* sessionID, NString* role, NSmartPtr<NString>& agentSessionID,
    NSmartPtr<NObject>& user, bool& onConsole, NSmartPtr<NData>& secret, NSmartPtr<NSocketEndpoint>& out)
{
    NMutexLocker locker(m_mutex);
    out = nullptr;
    NLog(kModule, nullptr, 3, "looking for agent for [%s], role: %N",
        sessionID ? sessionID->utf8String() : "console", role);
    if (!m_sessionAgents)
        return;
    NSmartPtr<NSystemSessionsManager> manager;
    NSystemSessionsManager::sharedInstance(manager);
    NSmartPtr<NSystemSession> console;
    if (manager)
        manager->copyConsoleSession(console);
    NSmartPtr<NString> consoleID;
    sessionIdentifier(console, consoleID);
    NSmartPtr<NString> wanted(sessionID);
    if (!wanted) {
        if (!consoleID) {
            NLog(kModule, nullptr, 3, "don't have console session");
            return;
        }
        wanted = consoleID;
        NLog(kModule, nullptr, 3, "current console ssid %N", wanted.get());
    }
    NSmartPtr<NMutableArray> entries;
    m_sessionAgents->allValues(entries);
    for (uint64_t i = 0; entries && i < entries->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(entries->objectAtIndexNoRetain(i));
        if (!entry)
            continue;
        NSmartPtr<NString> entryRole, entrySession, address;
        entry->getString(NSTR("role"), entryRole);
        entry->getString(NSTR("systemSessionID"), entrySession);
        if ((entryRole && !sessionSameText(entryRole, role)) || !sessionSameText(entrySession, wanted))
            continue;
        NLog(kModule, nullptr, 3, "found agent ep");
        agentSessionID = entrySession;
        entry->objectForKey(NSTR("user"), user);
        entry->getString(NSTR("ep1"), address);
        if (!address)
            continue;
        NSmartPtr<NURL> url;
        NURL::withString(address, url);
        NSmartPtr<NSocketEndpoint> endpoint;
        if (url)
            NSocketEndpoint::createWithURL(url, endpoint);
        if (!endpoint) {
            NLog(kModule, nullptr, 2, "agent endpoint %N is no ip://host:port, skipping", address.get());
            continue;
        }
        onConsole = sessionSameText(consoleID, entrySession);
        entry->getData(NSTR("secret"), secret);
        out = endpoint;
        return;
    }
    NLog(kModule, nullptr, 3, "agent not found");
}

void QVAgentServer::onSessionAgentRequest(QVPServer* server, QVPServerAuthCredentials* credentials,
    NString* sessionId, uint8_t remoteControl, uint8_t clipboardAgentOnly)
{
    NMutexLocker locker(m_mutex);
    if (!server || !credentials)
        return;
    NSmartPtr<QVPServerAuthCredentials> used(credentials);
    bool fromToken = credentials->m_method == kSessionAuthSessionToken;
    if (fromToken) {
        NSmartPtr<NString> shown;
        QVAgentServerSessionInfo::shortToken(credentials->m_token, shown);
        NLog(kModule, nullptr, 3, "session token auth %N, replacing with original creds", shown.get());
        NSmartPtr<QVAgentServerSessionInfo> record;
        sessionInfoForToken(credentials->m_token, record);
        if (!record || !record->m_credentials) {
            NLog(kModule, nullptr, 2, "original session not found!! Rejecting client.");
            failQueuedServer(server, kSessionTokenRecordGone);
            return;
        }
        used = record->m_credentials;
        NLog(kModule, nullptr, 3, "original creds (%d)", used->m_method);
    }
    NLog(kModule, nullptr, 3, "request to start user agent, auth: %d, user: %N, session: %N, isRC %d", used->m_method,
        used->m_user.get(), sessionId, int(remoteControl));
    NSmartPtr<QVAgentServerAuthRequest> request = NMakeObject<QVAgentServerAuthRequest>(server, used);
    request->m_isRemoteControl = remoteControl != 0;
    request->m_clipboardAgentOnly = clipboardAgentOnly != 0;
    request->m_sessionID = sessionId;
    request->m_fromSessionToken = fromToken;
    if (m_runLoop)
        request->m_expiryTimer = m_runLoop->addTimer(
            NRunLoopTimerCallback::create(this, &QVAgentServer::onAgentRequestExpired), false, "authreq3",
            m_agentRequestSeconds);
    m_agentAuthQueue->addObject(request.get());
    checkAgentAuthQueue();
}

void QVAgentServer::checkAgentAuthQueue()
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 3, "checking agent auth queue");
    NSmartPtr<NSystemSessionsManager> manager;
    NSystemSessionsManager::sharedInstance(manager);
    NSmartPtr<NArray> sessions;
    NSmartPtr<NSystemSession> console;
    if (manager) {
        manager->copySessions(sessions);
        manager->copyConsoleSession(console);
    }
    if (!console)
        NLog(kModule, nullptr, 3, "no console session, postponing");

    std::vector<NSmartPtr<QVAgentServerAuthRequest>> queued = agentRequests();
    for (const NSmartPtr<QVAgentServerAuthRequest>& request : queued) {
        if (!request->m_sessionID)
            continue;
        if (request->m_sessionID->compareCString(kNewSessionID, kNStringEncodingUTF8) == 0) {
            if (!createSessionFor(request, manager))
                return;
            continue;
        }
        bool exists = false;
        for (uint64_t i = 0; sessions && i < sessions->count() && !exists; ++i) {
            NSmartPtr<NString> identifier;
            sessionIdentifier(NCast<NSystemSession>(sessions->objectAtIndexNoRetain(i)), identifier);
            exists = sessionSameText(identifier, request->m_sessionID);
        }
        if (!exists && !request->m_sessionCreationPending) {
            NLog(kModule, nullptr, 3, "agent request wants %N session, but it no longer exists, make it wait for any",
                request->m_sessionID.get());
            request->m_sessionID = nullptr;
        }
    }
    if (hasLiveServer())
        startAgentForInformer(nullptr);
    for (const NSmartPtr<QVAgentServerAuthRequest>& request : agentRequests()) {
        // An earlier request's end may have taken this one out meanwhile.
        if (m_agentAuthQueue->indexOfObject(request) == NNotFound)
            continue;
        if (processQueuedRequest(request, manager))
            removeAgentRequest(request);
    }
    if (console)
        dropForbiddenConsoleSessions(console);
}

bool QVAgentServer::createSessionFor(QVAgentServerAuthRequest* request, NSystemSessionsManager* manager)
{
    NLog(kModule, nullptr, 3, "session creation request");
    if (!m_settings || !m_settings->boolForKey(kQVAgentAllowKobaSessionCreation)) {
        NLog(kModule, nullptr, 3, "no permission to create new sessions");
        request->m_sessionID = nullptr;
        return true;
    }
    QVPServerAuthCredentials* credentials = request->m_credentials;
    NString* user = credentials && credentials->m_method == kSessionAuthLocalAccount ? credentials->m_user.get()
                                                                                      : nullptr;
    NLog(kModule, nullptr, 3, "creating session for %N", user);
    NSmartPtr<NString> identifier;
    NResult result { kNResultFail };
    if (manager)
        result = manager->createLoginSession(user, nullptr, credentials ? credentials->m_password.get() : nullptr,
            identifier);
    if (result.failed() || !identifier) {
        NLog(kModule, nullptr, 2, "failed to create session for user %N, failing auth", user);
        NSmartPtr<QVAgentServerAuthRequest> held(request);
        failQueuedServer(held->m_server, kSessionCreationFailed);
        removeAgentRequest(held);
        return false;
    }
    NLog(kModule, nullptr, 3, "created session with ssid %N, waiting for session change notification",
        identifier.get());
    request->m_sessionID = identifier;
    request->m_sessionCreationPending = true;
    return true;
}

void QVAgentServer::dropForbiddenConsoleSessions(NSystemSession* console)
{
    NSmartPtr<NString> consoleID;
    sessionIdentifier(console, consoleID);
    bool allowAdministrators = m_settings && m_settings->boolForKey(kQVAgentAllowAdminConnectAnyKobaSession);
    NSmartPtr<NMutableArray> records;
    m_sessionInfos->allValues(records);
    for (uint64_t i = 0; records && i < records->count(); ++i) {
        QVAgentServerSessionInfo* record = NCast<QVAgentServerSessionInfo>(records->objectAtIndexNoRetain(i));
        if (!record || !record->m_server || !sessionSameText(record->m_sessionID, consoleID))
            continue;
        QVPServerAuthCredentials* credentials = record->m_credentials;
        if (!credentials || credentials->m_method != kSessionAuthLocalAccount)
            continue;
        if (console->isOwnedBy(credentials->m_user, nullptr, allowAdministrators) || console->isLoginWindow())
            continue;
        NLog(kModule, nullptr, 2, "user %N is not permitted to connect to current console session, dropping",
            credentials->m_user.get());
        record->m_server->terminate(kSessionNoUserSession, NSTR("no suitable user session"));
        if (m_authResultHook)
            m_authResultHook(record->m_server, kSessionNoUserSession);
    }
}

bool QVAgentServer::processQueuedRequest(QVAgentServerAuthRequest* request, NSystemSessionsManager* manager)
{
    NSmartPtr<QVAgentServerAuthRequest> held(request);
    QVPServerAuthCredentials* credentials = request->m_credentials;
    int32_t failCode = kSessionNoUserSession;
    NSmartPtr<NSystemSession> session;
    sessionForRequest(manager, credentials, failCode, request->m_sessionID, session);
    NLog(kModule, nullptr, 3, "session for auth request: %N", session.get());
    if (!session) {
        if (request->m_sessionCreationPending) {
            NLog(kModule, nullptr, 3, "resulting session for %N not found, waiting for it's creation",
                request->m_sessionID.get());
            return false;
        }
        NLog(kModule, nullptr, 3, "no resulting session for creds, authType: %d, failResult: %d, specific %N.",
            credentials ? credentials->m_method : -1, failCode, request->m_sessionID.get());
        failQueuedServer(request->m_server, failCode);
        return true;
    }
    NSmartPtr<NString> identifier;
    sessionIdentifier(session, identifier);
    NSmartPtr<NString> role;
    NString::withUTF8String(request->m_isRemoteControl ? kRoleRemoteControl : kRoleTask, role);
    NSmartPtr<NString> agentSessionID;
    NSmartPtr<NObject> agentUser;
    bool onConsole = false;
    NSmartPtr<NData> secret;
    NSmartPtr<NSocketEndpoint> endpoint;
    findSessionAgent(identifier, role, agentSessionID, agentUser, onConsole, secret, endpoint);
    if (endpoint) {
        if (request->m_isRemoteControl)
            startAgentForInformer(identifier);
        if (request->m_clipboardAgentOnly) {
            NLog(kModule, nullptr, 3, "session clipboard agent found for session '%N', starting proxy",
                identifier.get());
            startProxy(request, endpoint, secret, agentSessionID, agentUser, onConsole);
            failQueuedServer(request->m_server, 0);
            return true;
        }
        if (!request->m_fromSessionToken && credentials && sessionIsAskMethod(credentials->m_method)) {
            if (request->m_proxyStarted) {
                NLog(kModule, nullptr, 3, "proxy already started for user agent");
            } else {
                NLog(kModule, nullptr, 3, "session agent found for console session, starting proxy");
                startProxy(request, endpoint, secret, agentSessionID, agentUser, onConsole);
                request->m_proxyStarted = true;
            }
            NLog(kModule, nullptr, 3, "waiting the confirmation from user agent");
            return false;
        }
        NLog(kModule, nullptr, 3, "session agent found for '%N', starting proxy",
            credentials ? credentials->m_user.get() : nullptr);
        startProxy(request, endpoint, secret, agentSessionID, agentUser, onConsole);
        publishClients();
        recordSession(request->m_server, agentSessionID, credentials, 0);
        failQueuedServer(request->m_server, 0);
        return true;
    }
    if (sessionSameText(request->m_kickstartedSessionID, identifier)) {
        NLog(kModule, nullptr, 3, "already kickstarted for session id %N", identifier.get());
        return false;
    }
    request->m_kickstartedSessionID = identifier;
    if (kickstart(identifier, role, 3.0) < 0) {
        NLog(kModule, nullptr, 2, "kickstarting fail?");
        NLog(kModule, nullptr, 2, "failed to kickstart");
        failQueuedServer(request->m_server, kSessionAgentFailed);
        return true;
    }
    if (request->m_isRemoteControl) {
        NLog(kModule, nullptr, 3, "starting agent for informer");
        startAgentForInformer(identifier);
    } else {
        NLog(kModule, nullptr, 3, "not starting agent for informer, role not rc");
    }
    NLog(kModule, nullptr, 3, "kickstarted ALL");
    request->m_sessionID = identifier;
    request->m_expiryTimer.invalidate();
    if (m_runLoop)
        request->m_expiryTimer = m_runLoop->addTimer(
            NRunLoopTimerCallback::create(this, &QVAgentServer::onAgentRequestExpired), false, "authreq4",
            m_agentRequestSeconds);
    return false;
}

void QVAgentServer::startProxy(QVAgentServerAuthRequest* request, NSocketEndpoint* endpoint, NData* secret,
    NString* agentSessionID, NObject* agentUser, bool onConsole)
{
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    if (agentSessionID)
        info->setObjectForKey(agentSessionID, NSTR("systemSessionID"));
    if (agentUser)
        info->setObjectForKey(agentUser, NSTR("user"));
    request->m_server->setProxyEndpoint(request->m_isRemoteControl ? 1 : 0, endpoint, secret, info.get(),
        onConsole ? 1 : 0);
    setProxySessionID(request->m_server, agentSessionID);
}

void QVAgentServer::failQueuedServer(QVPServer* server, int32_t code)
{
    if (!server)
        return;
    int32_t answered = code;
    if (code == 0) {
        server->connectProxies();
    } else if (code == kSessionAgentUnconfirmed) {
        answered = kSessionAskTimedOut;
        server->completeAuth(answered, nullptr, 0);
    } else {
        server->terminate(code, NSTR("fail"));
    }
    if (m_authResultHook)
        m_authResultHook(server, answered);
}

void QVAgentServer::onAgentRequestExpired(NRunLoop*, int32_t id)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 3, "checking auth queue for expired requests.");
    NSmartPtr<QVAgentServerAuthRequest> request;
    for (const NSmartPtr<QVAgentServerAuthRequest>& candidate : agentRequests()) {
        if (candidate->m_expiryTimer.id() == id) {
            request = candidate;
            break;
        }
    }
    if (!request)
        return;
    QVPServerAuthCredentials* credentials = request->m_credentials;
    int32_t code;
    if (credentials && credentials->m_method == kSessionAuthLocalAccount && credentials->m_user) {
        NLog(kModule, nullptr, 2, "creation of logon session for %N failed, notifying server", credentials->m_user.get());
        code = kSessionCreationFailed;
    } else {
        code = request->m_proxyStarted ? kSessionAgentUnconfirmed : kSessionAgentFailed;
        NLog(kModule, nullptr, 2, "running console agent failed, notifying server %d", code);
    }
    failQueuedServer(request->m_server, code);
    // Without a kickstarter nothing was started, so nothing is cancelled.
    NSmartPtr<QVAgentKickstarter> starter;
    kickstarter(starter);
    if (starter)
        starter->cancel(request->m_sessionID, NSTR("remoteControl"));
    removeAgentRequest(request);
}

void QVAgentServer::startAgentForInformer(NString* sessionID)
{
    NMutexLocker locker(m_mutex);
    // The quick-connect agent runs in the user's own session: it shows the
    // connections itself.
    if (m_quickConnect)
        return;
    NLog(kModule, nullptr, 3, "startAgentForInformer %N", sessionID);
    NSmartPtr<NString> agentSessionID;
    NSmartPtr<NObject> user;
    bool onConsole = false;
    NSmartPtr<NData> secret;
    NSmartPtr<NSocketEndpoint> endpoint;
    findSessionAgent(sessionID, NSTR("task"), agentSessionID, user, onConsole, secret, endpoint);
    if (endpoint) {
        NLog(kModule, nullptr, 3, "informer kickstart: we already have agent");
        return;
    }
    NSmartPtr<NSystemSession> session;
    if (sessionID) {
        NLog(kModule, nullptr, 3, "trying to kickstart agent to show informer in session %s", sessionID->utf8String());
        NSmartPtr<NSystemSessionsManager> manager;
        NSystemSessionsManager::sharedInstance(manager);
        if (manager)
            manager->copySessionWithIdentifier(sessionID, session);
        if (!session || session->isLoginWindow()) {
            NLog(kModule, nullptr, 3, "no session or not login session, ignoring agent for informer");
            return;
        }
    } else {
        NLog(kModule, nullptr, 3, "trying to kickstart agent to show informer in console session");
        bool locked = false;
        findConsoleSession(locked, session);
        if (!session || session->isLoginWindow())
            return;
    }
    NSmartPtr<NString> identifier;
    sessionIdentifier(session, identifier);
    NLog(kModule, nullptr, 3, "informer kickstart: result %d", kickstart(identifier, NSTR("task"), 0));
}

bool QVAgentServer::hasLiveServer()
{
    NMutexLocker locker(m_mutex);
    for (NMutableArray* servers : { m_hyperServers.get(), m_localServers.get() }) {
        for (uint64_t i = 0; i < servers->count(); ++i) {
            if (isLive(NCast<QVPServer>(servers->objectAtIndexNoRetain(i))))
                return true;
        }
    }
    return false;
}

void QVAgentServer::kickstarter(NSmartPtr<QVAgentKickstarter>& out)
{
    out = m_kickstarterForTesting;
    if (!out)
        NClassFactory::sharedInstanceOf(out);
}

int32_t QVAgentServer::kickstart(NString* sessionID, NString* role, double seconds)
{
    NSmartPtr<QVAgentKickstarter> starter;
    kickstarter(starter);
    if (!starter) {
        // Nothing can start a session agent in this system: every start
        // counts as failed.
        NLog(kModule, nullptr, 2, "no session-agent kickstarter in this system");
        return kSessionAgentFailed;
    }
    return starter->kickstart(sessionID, role, seconds);
}

void QVAgentServer::onAgentAskAuthResponse(QVPServer* server, int32_t response)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 3, "ask auth response %d", response);
    for (const NSmartPtr<QVAgentServerAuthRequest>& request : agentRequests()) {
        if (request->m_server.get() != server)
            continue;
        if (response == 0) {
            NSmartPtr<NString> agentSessionID;
            proxySessionIDOf(server, agentSessionID);
            recordSession(server, agentSessionID, request->m_credentials, 0);
            publishClients();
        }
        removeAgentRequest(request);
        return;
    }
}

void QVAgentServer::onSessionsChanged(NNotification*)
{
    NMutexLocker locker(m_mutex);
    checkAgentAuthQueue();
}

std::vector<NSmartPtr<QVAgentServerAuthRequest>> QVAgentServer::agentRequests()
{
    std::vector<NSmartPtr<QVAgentServerAuthRequest>> out;
    for (uint64_t i = 0; i < m_agentAuthQueue->count(); ++i)
        out.emplace_back(NCast<QVAgentServerAuthRequest>(m_agentAuthQueue->objectAtIndexNoRetain(i)));
    return out;
}

void QVAgentServer::removeAgentRequest(QVAgentServerAuthRequest* request)
{
    NSmartPtr<QVAgentServerAuthRequest> held(request);
    held->m_expiryTimer.invalidate();
    m_agentAuthQueue->removeObject(held.get());
}

void QVAgentServer::setProxySessionID(QVPServer* server, NString* sessionID)
{
    for (auto& entry : m_proxySessionIDs) {
        if (entry.first == server) {
            entry.second = sessionID;
            return;
        }
    }
    m_proxySessionIDs.emplace_back(server, sessionID);
}

void QVAgentServer::proxySessionIDOf(QVPServer* server, NSmartPtr<NString>& out)
{
    out = nullptr;
    for (const auto& entry : m_proxySessionIDs) {
        if (entry.first == server) {
            out = entry.second;
            return;
        }
    }
}

void QVAgentServer::setAgentRequestTimerForTesting(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_agentRequestSeconds = seconds;
}

void QVAgentServer::setKickstarterForTesting(QVAgentKickstarter* kickstarter)
{
    NMutexLocker locker(m_mutex);
    m_kickstarterForTesting = kickstarter;
}

void QVAgentServer::sessionAgentRequestForTesting(QVPServer* server, QVPServerAuthCredentials* credentials,
    NString* sessionId, uint8_t remoteControl, uint8_t clipboardAgentOnly)
{
    onSessionAgentRequest(server, credentials, sessionId, remoteControl, clipboardAgentOnly);
}

void QVAgentServer::agentAskAuthResponseForTesting(QVPServer* server, int32_t response)
{
    onAgentAskAuthResponse(server, response);
}

uint64_t QVAgentServer::agentAuthQueueCountForTesting()
{
    NMutexLocker locker(m_mutex);
    return m_agentAuthQueue->count();
}
