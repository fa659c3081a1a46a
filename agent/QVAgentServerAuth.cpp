// The agent server's side of a viewer's admission: the failed-attempt bans,
// the slow-down after a failure, the check by auth method, the answer of
// the person at the Mac, the session-token reconnect and the single-session
// rule. Every entry point takes the module's lock; the protocol servers
// call in without holding their own.
#include "agent/QVAgentServer.h"

#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/mac/NSystemAuth.h"
#include "ZuShared/mac/NSystemSession.h"
#include "ZuShared/mac/NSystemSessionsManager.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "agent/QVATimeBan.h"
#include "agent/QVAgentServerSessionInfo.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "protocol/QVPAuthRecords.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "protocol/QVPServerParams.h"

#define kModule "QVAgentServer"

namespace {

constexpr int32_t kAuthNone = 0;
constexpr int32_t kAuthAskObserve = 2;
constexpr int32_t kAuthAskControl = 3;
constexpr int32_t kAuthAccessCode = 5;
constexpr int32_t kAuthLocalAccount = 6;
constexpr int32_t kAuthAskFileTransfer = 8;
constexpr int32_t kAuthSessionToken = 9;

constexpr int32_t kAuthWrong = -1;
constexpr int32_t kAuthTokenUnknown = -2;
constexpr int32_t kAuthAskTimedOut = -3;
constexpr int32_t kAuthAskRefused = -5;
constexpr int32_t kAuthNoConsoleSession = -6;
constexpr int32_t kAuthBanned = -8;
constexpr int32_t kAuthNoUserSession = -9;
constexpr int32_t kAuthLogonServerDown = -13;
constexpr int32_t kSystemAuthLogonServerDown = -10142;
constexpr int32_t kSessionLimitReached = -10138;

// Attempts older than this after the last failure are not slowed down.
constexpr int64_t kAuthSlowDown = 1000000;

} // namespace

QVAgentServerAuthRequest::QVAgentServerAuthRequest(QVPServer* server, QVPServerAuthCredentials* credentials)
    : m_credentials(credentials)
    , m_server(server)
{
    m_isRemoteControl = credentials && credentials->m_intent == QVPCmdIntents::kIntentRemoteControl;
}

QVAgentServerAuthRequest::~QVAgentServerAuthRequest() = default;

void QVAgentServer::partyOf(QVPServer* server, NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<QVPServerParams> params;
    server->params(params);
    if (!params)
        return;
    // A direct viewer is its address alone (every new source port would
    // otherwise be a new party); the relay hides a gateway viewer's address,
    // so there the gateway's machine uid names it.
    if (params->m_peerAddress) {
        params->m_peerAddress->stringValue(out);
        return;
    }
    out = params->m_machineUid;
}

void QVAgentServer::onIntentsReceived(QVPServer* server)
{
    NMutexLocker locker(m_mutex);
    if (m_settings && m_settings->boolForKey(kQVAgentForceSingleKobaSession)) {
        NSmartPtr<QVPServerParams> params;
        server->params(params);
        NSmartPtr<NString> email;
        if (params && params->m_sessionInfo)
            params->m_sessionInfo->getString(NSTR("email"), email);
        NSmartPtr<QVAgentServerSessionInfo> record;
        sessionInfoForEmail(email, record);
        if (m_sessionInfos->count() && !record) {
            NLog(kModule, nullptr, 2, "force single session: we have sessions, but not from this user (%N), erroring",
                email.get());
            server->sendAuthMethods(kSessionLimitReached, NSTR("Session limit reached"));
            if (m_authResultHook)
                m_authResultHook(server, kSessionLimitReached);
            return;
        }
    }
    server->sendAuthMethods(0, nullptr);
    if (m_authResultHook)
        m_authResultHook(server, 0);
}

bool QVAgentServer::refuseIfBanned(QVPServer* server, NString* party)
{
    int64_t remaining = 0;
    if (!m_timeBan->isBanned(party, &remaining))
        return false;
    NLog(kModule, nullptr, 2, "The connecting party %N is STILL banned for %d seconds, ignoring auth", party,
        int(remaining / 1000000));
    answerAuth(server, kAuthBanned);
    return true;
}

void QVAgentServer::onAuthRequest(QVPServer* server, QVPServerAuthCredentials* credentials)
{
    NMutexLocker locker(m_mutex);
    // From now on the decision is this module's: no newcomer closes the
    // path while it is being made.
    markPath(server, true, false);
    NSmartPtr<NString> party;
    partyOf(server, party);
    if (refuseIfBanned(server, party))
        return;
    if (party && m_authorisedParties->containsObject(party)) {
        authorise(server, credentials);
        return;
    }
    if (now() - m_lastAuthFailureTime <= kAuthSlowDown) {
        if (m_pendingAuthRequests->count() >= kMaxPendingAuth) {
            // The queue is full: refused at once, before any hashing.
            NLog(kModule, nullptr, 2, "too many delayed attempts, refusing server %p", server);
            answerAuth(server, kAuthBanned);
            return;
        }
        NLog(kModule, nullptr, 3, "delaying auth for server %p", server);
        m_pendingAuthRequests->addObject(NMakeObject<QVAgentServerAuthRequest>(server, credentials).get());
        if (m_pendingAuthTimer.id() < 0 && m_runLoop)
            m_pendingAuthTimer = m_runLoop->addTimer(
                NRunLoopTimerCallback::create(this, &QVAgentServer::processPendingAuth), false, "pendingauth",
                m_pendingAuthSeconds);
        return;
    }
    NLog(kModule, nullptr, 3, "imm auth for server %p", server);
    authorise(server, credentials);
}

void QVAgentServer::processPendingAuth(NRunLoop*, int32_t)
{
    NMutexLocker locker(m_mutex);
    if (m_pendingAuthRequests->count()) {
        NSmartPtr<NObject> first;
        m_pendingAuthRequests->firstObject(first);
        m_pendingAuthRequests->removeFirstObject();
        QVAgentServerAuthRequest* request = NCast<QVAgentServerAuthRequest>(first.get());
        // A party banned while its attempt waited is refused as a new
        // attempt would be: otherwise attempts queued before a ban would be
        // tried, one a second, for as long as the ban runs.
        NSmartPtr<NString> party;
        partyOf(request->m_server, party);
        if (!refuseIfBanned(request->m_server, party)) {
            NLog(kModule, nullptr, 3, "checking pending auth for server %p", request->m_server.get());
            authorise(request->m_server, request->m_credentials);
        }
    }
    m_pendingAuthTimer.invalidate();
    if (m_pendingAuthRequests->count() && m_runLoop)
        m_pendingAuthTimer = m_runLoop->addTimer(NRunLoopTimerCallback::create(this, &QVAgentServer::processPendingAuth),
            false, "pendingauth", m_pendingAuthSeconds);
}

void QVAgentServer::authorise(QVPServer* server, QVPServerAuthCredentials* credentials)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<QVPServerParams> params;
    server->params(params);
    NSmartPtr<NString> party;
    partyOf(server, party);
    switch (credentials->m_method) {
    case kAuthNone:
        authSucceeded(server, credentials, nullptr);
        break;
    case kAuthAskObserve:
    case kAuthAskControl:
    case kAuthAskFileTransfer:
        authoriseByAsking(server, credentials, party, AskKind::Approval);
        break;
    case kAuthAccessCode: {
        NSmartPtr<NString> hash;
        if (m_codeHasher)
            m_codeHasher(credentials->m_password, hash);
        else
            hashAccessCode(credentials->m_password, hash);
        if (params && params->m_accessCodeHash && hash && hash->isEqual(params->m_accessCodeHash.get())) {
            NLog(kModule, nullptr, 3, "Access code is valid");
            authSucceeded(server, credentials, nullptr);
        } else {
            NLog(kModule, nullptr, 3, "No access code or invalid access code");
            authFailed(server, party, kAuthWrong);
        }
        break;
    }
    case kAuthLocalAccount:
        authoriseLocalAccount(server, credentials, party);
        break;
    case kAuthSessionToken:
        authoriseByToken(server, credentials, party);
        break;
    default:
        // Answered and counted as a failure rather than leaving the viewer
        // waiting.
        NLog(kModule, nullptr, 2, "Unknown auth type");
        authFailed(server, party, kAuthWrong);
        break;
    }
    publishClients();
}

void QVAgentServer::authoriseByAsking(QVPServer* server, QVPServerAuthCredentials* credentials, NString* party,
    AskKind kind)
{
    NSmartPtr<QVPServerParams> params;
    server->params(params);
    if (kind == AskKind::Approval) {
        if (!params || !params->m_askAuthEnabled) {
            authFailed(server, party, kAuthAskRefused);
            return;
        }
        params->m_observe = credentials->m_method == kAuthAskObserve;
    }
    if (params && !params->isQC()) {
        // Only a session agent could ask the person, and none exists here.
        NLog(kModule, nullptr, 3, "starting agent for ask");
        onSessionAgentRequest(server, credentials, nullptr,
            credentials->m_intent == QVPCmdIntents::kIntentRemoteControl ? 1 : 0, 0);
        return;
    }
    // Nobody is asked about a viewer that could not be admitted.
    if (refuseBeyondAdmittedBound(server, party))
        return;
    if (refuseAskBeyondBound(server, party))
        return;
    NSmartPtr<QVAgentServerAuthRequest> request = NMakeObject<QVAgentServerAuthRequest>(server, credentials);
    if (m_runLoop)
        request->m_expiryTimer = m_runLoop->addTimer(
            NRunLoopTimerCallback::create(this, &QVAgentServer::expireAskRequests), false, "qcask", m_askSeconds);
    m_askAuthQueue->addObject(request.get());
    NSmartPtr<QVAgentServer> self(this);
    if (kind == AskKind::Approval)
        askAuthWanted.invoke(self, NSmartPtr<QVPServer>(server), NSmartPtr<QVPServerAuthCredentials>(credentials));
    else
        elevationWanted.invoke(self, NSmartPtr<QVPServer>(server), NSmartPtr<QVPServerAuthCredentials>(credentials));
}

void QVAgentServer::authoriseLocalAccount(QVPServer* server, QVPServerAuthCredentials* credentials, NString* party)
{
    NSmartPtr<NSystemAuth> auth;
    NClassFactory::newInstanceOf(auth);
    bool verified = false;
    NResult result { kNResultFail };
    NSmartPtr<NString> domain;
    if (auth)
        result = auth->authenticate(credentials->m_user, nullptr, credentials->m_password, &verified, domain);
    if (result.m_code >= 0 && verified) {
        // This system's authenticator gives no user record to keep.
        credentials->m_systemUser = nullptr;
        NSmartPtr<QVPServerParams> params;
        server->params(params);
        if (params && params->isQC()) {
            authoriseByAsking(server, credentials, party, AskKind::Elevation);
            return;
        }
        authSucceeded(server, credentials, nullptr);
        return;
    }
    authFailed(server, party, result.m_code == kSystemAuthLogonServerDown ? kAuthLogonServerDown : kAuthWrong);
}

void QVAgentServer::authoriseByToken(QVPServer* server, QVPServerAuthCredentials* credentials, NString* party)
{
    expireSessionInfos();
    if (!credentials->m_token) {
        NLog(kModule, nullptr, 3, "Session token auth, session not found");
        authFailed(server, party, kAuthTokenUnknown);
        return;
    }
    NSmartPtr<NString> shown;
    QVAgentServerSessionInfo::shortToken(credentials->m_token, shown);
    NLog(kModule, nullptr, 3, "Looking up session for token %N", shown.get());
    NSmartPtr<QVAgentServerSessionInfo> record;
    sessionInfoForToken(credentials->m_token, record);
    // A server already stopped (its viewer went while the attempt waited)
    // takes nothing over: the running session keeps its server, and the
    // stopped server's token must not become a key to it.
    if (record && server->isStopped()) {
        NLog(kModule, nullptr, 3, "the target server is already stopped, ignoring");
        return;
    }
    if (!record || !record->m_sessionID) {
        NLog(kModule, nullptr, 3, "Session token auth, session not found");
        authFailed(server, party, kAuthTokenUnknown);
        return;
    }
    NLog(kModule, nullptr, 3, "Session token auth succeeded, existing KOBA session %N found", record->m_sessionID.get());
    if (record->m_server && record->m_server.get() != server) {
        NLog(kModule, nullptr, 3, "Dropping old server %p, new is %p", record->m_server.get(), server);
        endSession(record->m_server, -1);
    }
    NSmartPtr<QVPServerAuthCredentials> earlier = record->m_credentials;
    recordSession(server, record->m_sessionID, earlier, record->m_accumulatedDuration);
    int32_t earlierMethod = earlier ? earlier->m_method : kAuthNone;
    authSucceeded(server, earlier ? earlier.get() : credentials,
        earlierMethod == kAuthLocalAccount ? record->m_sessionID.get() : nullptr);
    if (earlierMethod == kAuthAskObserve) {
        NSmartPtr<QVPServerParams> params;
        server->params(params);
        if (params) {
            params->m_observe = true;
            server->setParams(params);
        }
    }
}

void QVAgentServer::answerAskAuth(int32_t result, QVPServer* server, QVPServerAuthCredentials* credentials)
{
    NMutexLocker locker(m_mutex);
    // An answer belongs to the attempt it was asked about: when the
    // credentials are given, a later attempt of the same viewer (made after
    // the first one expired) is not answered by it.
    NSmartPtr<QVAgentServerAuthRequest> request;
    for (uint64_t i = 0; i < m_askAuthQueue->count(); ++i) {
        QVAgentServerAuthRequest* queued = NCast<QVAgentServerAuthRequest>(m_askAuthQueue->objectAtIndexNoRetain(i));
        if (queued->m_server.get() != server || (credentials && queued->m_credentials.get() != credentials))
            continue;
        request = queued;
        request->m_expiryTimer.invalidate();
        m_askAuthQueue->removeObjectAtIndex(i);
        break;
    }
    if (!request) {
        NLog(kModule, nullptr, 3, "no ask request for this answer");
        return;
    }
    announceAskEnded(request);
    if (result == 0) {
        authSucceeded(server, credentials ? credentials : request->m_credentials.get(), nullptr);
        return;
    }
    // A decline is the person's answer, not a wrong guess: no ban counts it.
    answerAuth(server, result);
}

void QVAgentServer::expireAskRequests(NRunLoop*, int32_t id)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 3, "checking for expired QC ask requests");
    NSmartPtr<QVAgentServerAuthRequest> request = takeAskRequest(nullptr, id);
    if (!request)
        return;
    NLog(kModule, nullptr, 3, "we have expired ask");
    // The viewer hears the expiry before the dialog is told to close: the
    // dialog closes on another thread's loop, and a viewer's answer must
    // not wait on it nor come after it.
    answerAuth(request->m_server, kAuthAskTimedOut);
    announceAskEnded(request);
}

void QVAgentServer::announceAskEnded(QVAgentServerAuthRequest* request)
{
    NSmartPtr<QVAgentServer> self(this);
    askAuthEnded.invoke(self, request->m_server, request->m_credentials);
}

bool QVAgentServer::refuseAskBeyondBound(QVPServer* server, NString* party)
{
    uint64_t ofParty = 0;
    for (uint64_t i = 0; i < m_askAuthQueue->count(); ++i) {
        QVAgentServerAuthRequest* request = NCast<QVAgentServerAuthRequest>(m_askAuthQueue->objectAtIndexNoRetain(i));
        NSmartPtr<NString> asker;
        partyOf(request->m_server, asker);
        if (party && asker && asker->isEqual(party))
            ++ofParty;
    }
    uint64_t waiting = m_askAuthQueue->count();
    if (ofParty < kMaxAskRequestsPerParty && waiting < kMaxAskRequests)
        return false;
    // The newcomer is refused, never a request already put to the person:
    // a dialog the person reads stays until it is answered or its own time
    // runs out, however many ask after it. Refused as a declined ask is:
    // not a wrong guess, so no ban counts it.
    NLog(kModule, nullptr, 2, "%llu approval requests waiting (%llu of %N), refusing another",
        (unsigned long long)waiting, (unsigned long long)ofParty, party);
    answerAuth(server, kAuthAskRefused);
    return true;
}

bool QVAgentServer::refuseBeyondAdmittedBound(QVPServer* server, NString* party)
{
    uint64_t admitted = 0;
    uint64_t ofParty = 0;
    for (NMutableArray* list : { m_hyperServers.get(), m_localServers.get() }) {
        for (uint64_t i = 0; i < list->count(); ++i) {
            QVPServer* other = NCast<QVPServer>(list->objectAtIndexNoRetain(i));
            if (!other || other == server || other->isStopped() || !other->isAuthenticated())
                continue;
            ++admitted;
            NSmartPtr<NString> otherParty;
            partyOf(other, otherParty);
            if (party && otherParty && otherParty->isEqual(party))
                ++ofParty;
        }
    }
    if (admitted < kMaxAdmitted && ofParty < kMaxAdmittedPerParty)
        return false;
    // The code was right: no ban counts this. The viewer is told why.
    NLog(kModule, nullptr, 2, "%llu viewers admitted (%llu of %N): refusing another", (unsigned long long)admitted,
        (unsigned long long)ofParty, party);
    server->sendErrorLocked(kSessionLimitReached, NSTR("Session limit reached"));
    answerAuth(server, kSessionLimitReached);
    return true;
}

void QVAgentServer::dropRequestsOf(QVPServer* server)
{
    NMutexLocker locker(m_mutex);
    while (NSmartPtr<QVAgentServerAuthRequest> request = takeAskRequest(server, -1)) {
        NLog(kModule, nullptr, 3, "the viewer of an approval request is gone");
        announceAskEnded(request);
    }
    for (uint64_t i = m_pendingAuthRequests->count(); i > 0; --i) {
        QVAgentServerAuthRequest* request
            = NCast<QVAgentServerAuthRequest>(m_pendingAuthRequests->objectAtIndexNoRetain(i - 1));
        if (request && request->m_server.get() == server)
            m_pendingAuthRequests->removeObjectAtIndex(i - 1);
    }
}

NSmartPtr<QVAgentServerAuthRequest> QVAgentServer::takeAskRequest(QVPServer* server, int64_t timerId)
{
    for (uint64_t i = 0; i < m_askAuthQueue->count(); ++i) {
        QVAgentServerAuthRequest* request = NCast<QVAgentServerAuthRequest>(m_askAuthQueue->objectAtIndexNoRetain(i));
        bool match = server ? request->m_server.get() == server : request->m_expiryTimer.id() == timerId;
        if (!match)
            continue;
        NSmartPtr<QVAgentServerAuthRequest> taken(request);
        taken->m_expiryTimer.invalidate();
        m_askAuthQueue->removeObjectAtIndex(i);
        return taken;
    }
    return nullptr;
}

void QVAgentServer::authSucceeded(QVPServer* server, QVPServerAuthCredentials* credentials, NString* forcedSession)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NString> party;
    partyOf(server, party);
    m_timeBan->clear(party);
    if (party && !m_authorisedParties->containsObject(party))
        m_authorisedParties->addObject(party);
    if (server->isStopped()) {
        NLog(kModule, nullptr, 3, "the target server is already stopped, ignoring");
        return;
    }
    if (refuseBeyondAdmittedBound(server, party))
        return;
    NSmartPtr<QVPServerParams> params;
    server->params(params);
    if (params && !params->isQC()) {
        offerSessions(server, credentials, forcedSession);
        return;
    }
    answerAuth(server, 0);
    NSmartPtr<NSystemSessionsManager> sessions;
    NSystemSessionsManager::sharedInstance(sessions);
    NSmartPtr<NSystemSession> console;
    if (sessions)
        sessions->copyConsoleSession(console);
    NSmartPtr<NString> consoleID;
    if (console)
        console->copyIdentifier(consoleID);
    recordSession(server, consoleID, credentials, 0);
    publishClients();
}

void QVAgentServer::offerSessions(QVPServer* server, QVPServerAuthCredentials* credentials, NString* forcedSession)
{
    NSmartPtr<NArray> sessions;
    sessionsForCredentials(credentials, sessions);
    if (forcedSession) {
        for (uint64_t i = 0; sessions && i < sessions->count(); ++i) {
            NDictionary* entry = NCast<NDictionary>(sessions->objectAtIndexNoRetain(i));
            NSmartPtr<NString> id;
            if (entry)
                entry->getString(NSTR("sessionID"), id);
            if (!id || !id->isEqual(forcedSession))
                continue;
            NLog(kModule, nullptr, 3, "Found forced session %N", forcedSession);
            NSmartPtr<NArray> only;
            NArray::withObject(entry, only);
            answerAuth(server, 0, only, true);
            return;
        }
        NLog(kModule, nullptr, 2, "requested forced session %N not in allowed list, dropping", forcedSession);
        NLog(kModule, nullptr, 2, "Forced session %N not found, rejecting auth", forcedSession);
        answerAuth(server, kAuthNoUserSession);
        return;
    }
    if (sessions && sessions->count()) {
        answerAuth(server, 0, sessions, true);
        return;
    }
    int32_t method = credentials ? credentials->m_method : kAuthNone;
    answerAuth(server, method == kAuthLocalAccount ? kAuthNoUserSession : kAuthNoConsoleSession);
}

void QVAgentServer::authFailed(QVPServer* server, NString* party, int32_t code)
{
    NMutexLocker locker(m_mutex);
    m_lastAuthFailureTime = now();
    m_timeBan->registerFailure(party);
    if (party)
        m_authorisedParties->removeObject(party);
    answerAuth(server, code);
}

void QVAgentServer::answerAuth(QVPServer* server, int32_t result, NArray* sessions, bool agentWanted)
{
    // Admitted: the path no longer counts among those that wait. Refused:
    // it can never be admitted, and is the first to make room.
    if (result == 0)
        forgetPath(server);
    else
        markPath(server, false, true);
    server->completeAuth(result, sessions, agentWanted ? 1 : 0);
    if (m_authResultHook)
        m_authResultHook(server, result);
}

void QVAgentServer::authRequestForTesting(QVPServer* server, QVPServerAuthCredentials* credentials)
{
    onAuthRequest(server, credentials);
}

void QVAgentServer::endSessionForTesting(QVPServer* server, int32_t code)
{
    NMutexLocker locker(m_mutex);
    endSession(server, code);
}

void QVAgentServer::intentsReceivedForTesting(QVPServer* server)
{
    onIntentsReceived(server);
}

void QVAgentServer::setCodeHasherForTesting(CodeHasher hasher)
{
    NMutexLocker locker(m_mutex);
    m_codeHasher = std::move(hasher);
}

void QVAgentServer::setAuthResultHookForTesting(AuthResultHook hook)
{
    NMutexLocker locker(m_mutex);
    m_authResultHook = std::move(hook);
}

void QVAgentServer::sessionInfoForEmail(NString* email, NSmartPtr<QVAgentServerSessionInfo>& out)
{
    out = nullptr;
    if (!email)
        return;
    findSessionInfo(
        [email](QVAgentServerSessionInfo* record) { return record->m_email && record->m_email->isEqual(email); },
        out);
}
