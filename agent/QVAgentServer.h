#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"
#include "agent/MQVAgentServer.h"

class NAppNap;
class NBonjourPublication;
class NBonjourPublisher;
class NData;
class NDictionary;
class NHTTPAsyncServer;
class NHTTPRequest;
class NInputStream;
class NMutableArray;
class NMutableDictionary;
class NNotification;
class NOutputStream;
class NServerSocket;
class NSocket;
class NSocketAddress;
class NSocketEndpoint;
class NString;
class NSystemSession;
class NSystemSessionsManager;
class NThread;
class NWebSocketInputStream;
class NWebSocketOutputStream;
class QVAgentSettings;
class QVHyperConnection;
class QVPServer;
class QVPServerAuthCredentials;
class QVPServerParams;

class QVAgentConnNotifier;
class QVAgentServer;
class QVAgentServerSessionInfo;
struct QVPServerSnapshot;

class QVATimeBan;
class QVAgentKickstarter;

// One admission that waits: for the answer of the person at the Mac (with
// its 60 s time-out), for its turn after a failure, or for a session agent
// or a login session of a direct viewer (60 s at a time). Kept by exactly
// one queue of the agent server; whoever takes it out ends its timer.
class QVAgentServerAuthRequest : public NObject {
    N_CLASS(QVAgentServerAuthRequest, NObject)
public:
    QVAgentServerAuthRequest(QVPServer* server, QVPServerAuthCredentials* credentials);
    ~QVAgentServerAuthRequest() override;

    bool m_isRemoteControl = false;
    bool m_proxyStarted = false;
    NRunLoopTimerHandle m_expiryTimer;
    NSmartPtr<QVPServerAuthCredentials> m_credentials;
    bool m_fromSessionToken = false;
    NSmartPtr<QVPServer> m_server;
    NSmartPtr<NString> m_sessionID;
    bool m_sessionCreationPending = false;
    NSmartPtr<NString> m_kickstartedSessionID;
    bool m_clipboardAgentOnly = false;
};

// The answer of the person at the Mac to a viewer that waits for approval:
// 0 allows, any other value declines and reaches the viewer unchanged.
class MQVAgentServerAskAuth : public MObject {
    N_INTERFACE(MQVAgentServerAskAuth, MObject)
public:
    virtual void answerAskAuth(int32_t result, QVPServer* server, QVPServerAuthCredentials* credentials) = 0;
};

// (agent server, protocol server, credentials).
using QVAgentServerAuthListeners
    = NSelectorList<void(NSmartPtr<QVAgentServer>, NSmartPtr<QVPServer>, NSmartPtr<QVPServerAuthCredentials>)>;
// (agent server, system session id).
using QVAgentServerLockListeners = NSelectorList<void(NSmartPtr<QVAgentServer>, NSmartPtr<NString>)>;

// The module through which the agent accepts viewers. It owns one thread
// ("QVAgentServer") with its own run loop, on which it runs the peer
// connection brokers of the gateway's connection requests and the direct
// listeners (TCP on the direct port, reliable UDP on every local address,
// an optional websocket server), gives every stream that reaches it a
// protocol server of its own, and locks the screen on a viewer's request.
//
// Interface operations are called on the main thread. Broker callbacks,
// queued work and timers run on the server thread; the protocol servers
// call in from their own threads, never holding their own lock. One
// recursive mutex (m_mutex) is taken by every entry point for its whole run;
// the listener lists fire with it held, so their receivers must not wait for
// this module.
class QVAgentServer : public NObject, public MQVAgentServerDesktop, public MQVAgentServerAskAuth {
    N_CLASS(QVAgentServer, NObject, MQVAgentServerDesktop, MQVAgentServerAskAuth)
public:
    QVAgentServer();
    ~QVAgentServer() override;

    // MQVAgentServer
    void start() override;
    void stop() override;
    void connectionRequest(NArray* tunnels, QVPServerParams* params, NDictionary* info) override;
    void sessionAction(NString* sessionId, NString* action, NObject* argument) override;
    // MQVAgentServerDesktop
    void updateSessionAgents(NDictionary* agents) override;
    int32_t listenWebSocket(int32_t port) override;
    void setSettings(QVAgentSettings* settings, bool quickConnect) override;
    void setServices(NArray* services) override;
    // MQVAgentServerAskAuth
    void answerAskAuth(int32_t result, QVPServer* server, QVPServerAuthCredentials* credentials) override;

    // Decides a broker stream's authentication flags from the gateway's user
    // information and the settings, and sets the access code's hash unless
    // the code is disabled; `systemAuth` says whether the local-account
    // method may be offered.
    void prepareServerParams(QVPServerParams* params, bool& systemAuth);
    // One protocol server for one stream, started, with its six listener
    // lists bound to this module; the caller keeps it in m_hyperServers or
    // m_localServers. Under m_mutex on the server thread.
    void createServer(NInputStream* input, NOutputStream* output, NObject* connection, QVPServerParams* params,
        bool systemAuthAvailable, NSmartPtr<QVPServer>& out);
    // The server whose session token's lower-case hex text is `sessionId`.
    void serverForSessionID(NString* sessionId, NSmartPtr<QVPServer>& out);
    // Ends every viewer's session as "disconnect" ends one, with `code` and
    // `text` as the error each viewer is sent first; a session already
    // ending keeps the error it was sent. Answers how many protocol servers
    // have not stopped yet (each stops when its viewer leaves on the error,
    // or after the terminate delay). Called again, it ends only the
    // sessions that came since. The records kept for a viewer that left to
    // reconnect go too (none will, the host ending), and the gateway is
    // then told that no session is left. Any thread but a protocol server's.
    uint64_t terminateSessions(int32_t code, NString* text);
    // Main thread: whether the gateway has been told of the sessions as
    // they are (QVAgentConnNotifier::isGatewayUpToDate); true before the
    // server's thread has made its notifier.
    bool isGatewayUpToDate();
    // Not stopped and active (its first channel or relay is open).
    bool isLive(QVPServer* server);
    void beginAppNapActivity();
    void endAppNapActivity();
    void publishClients();

    // The client dictionary of a server (null before its viewer is
    // authorised) and the session dictionary of a record (null while the
    // record's server has no authenticated viewer; only "sessionID" and
    // "isActive" for a disconnected record), each from one snapshot of the
    // server's fields; `services` are the local service descriptions.
    static void clientInfoFromSnapshot(const QVPServerSnapshot& snapshot, QVAgentServerSessionInfo* record,
        NArray* services, NSmartPtr<NDictionary>& out);
    static void sessionDescriptionFromSnapshot(QVAgentServerSessionInfo* record, const QVPServerSnapshot* snapshot,
        NArray* services, NSmartPtr<NDictionary>& out);
    void clientInfo(QVPServer* server, NSmartPtr<NDictionary>& out);
    void sessionInfoDescription(QVAgentServerSessionInfo* record, NSmartPtr<NDictionary>& out);

    // Session records, by the 64-byte session token of the server they were
    // made for.
    void sessionInfoForToken(NData* token, NSmartPtr<QVAgentServerSessionInfo>& out);
    // The first record of this server; with null, the first without one.
    void sessionInfoForServer(QVPServer* server, NSmartPtr<QVAgentServerSessionInfo>& out);
    // The first record, in table order, that `match` accepts.
    void findSessionInfo(const std::function<bool(QVAgentServerSessionInfo*)>& match,
        NSmartPtr<QVAgentServerSessionInfo>& out);
    // A record for the server's token; one already there passes on its
    // accumulated duration and its credentials.
    void recordSession(QVPServer* server, NString* sessionID, QVPServerAuthCredentials* credentials,
        int64_t priorDuration);
    // Removes the records disconnected for longer than the reconnect
    // time-out; true when one went.
    bool expireSessionInfos();
    uint64_t sessionInfoCountForTesting();
    // How often the memory that ended sessions freed has been given back;
    // and one turn of the session-expiry timer (its run loop turns it every
    // second).
    uint64_t memoryReleaseCountForTesting();
    void sessionExpireTickForTesting();
    // The first record whose user's email is this one.
    void sessionInfoForEmail(NString* email, NSmartPtr<QVAgentServerSessionInfo>& out);

    // Attempts waiting after a failure beyond this are refused at once.
    static constexpr uint64_t kMaxPendingAuth = 64;
    // Paths not yet admitted: a broker of a gateway request until its path
    // is established, then the protocol server on it until its viewer is
    // authorised or it stops; a direct or websocket connection's protocol
    // server from its accept. Each costs descriptors and threads before
    // anyone has shown a code, so they are bounded per party (a direct
    // viewer's address, whatever its port or transport; a gateway viewer's
    // machine uid, the identity the gateway reports) and in all. At either
    // bound a newcomer closes the least advanced path counted against it
    // (PathStage: a refused one, else the oldest silent one, else the
    // oldest one that said its hello) and never one whose credentials are
    // being decided; only when nothing else is left is the newcomer
    // refused. So a crowd that says nothing cannot keep out, nor push out,
    // a viewer that is logging in.
    static constexpr uint64_t kMaxUnadmittedPerParty = 8;
    static constexpr uint64_t kMaxUnadmittedPaths = 64;
    // How far a path not yet admitted has come, least advanced first.
    enum class PathStage : uint8_t {
        // Its attempt was answered with a refusal: it can never be admitted.
        Refused,
        // No hello yet (a gateway request's broker counts here until its
        // viewer reaches the tunnel service).
        Silent,
        // Said its hello, has not handed in its credentials.
        Hello,
        // Its credentials are being decided here (delayed after a failure,
        // waiting for the person at the computer or a session agent).
        Asked,
    };
    // Approval requests waiting for the person at the computer (with the
    // elevations): per party and in all. Beyond them an ask is refused at
    // once (-5, not counted as a failed attempt): nobody answers dozens of
    // dialogs, and each holds its viewer's path. A request already waiting
    // is never ended to make room.
    static constexpr uint64_t kMaxAskRequestsPerParty = 2;
    static constexpr uint64_t kMaxAskRequests = 16;
    // Admitted viewers, per party and in all; beyond them a viewer with the
    // right code is refused with -10138 and "Session limit reached" (no
    // failed attempt counted). A viewer that reads nothing holds about
    // 8 MiB of output and a few descriptors: 16 hold at most about 125 MiB
    // and leave most of a desktop session's 1,024 descriptors to the paths
    // not yet admitted and the rest of the host.
    static constexpr uint64_t kMaxAdmittedPerParty = 4;
    static constexpr uint64_t kMaxAdmitted = 16;
    // Tests: the paths now counted as not yet admitted, in all.
    uint64_t unadmittedPathCountForTesting();
    // Tests: the slow-down's period (1 s) and the approval time-out (60 s).
    void setAuthTimersForTesting(double pendingSeconds, double askSeconds);
    // Tests: the module's timers and queued work go to this loop, which the
    // test turns itself, instead of the loop of the module's own thread
    // (start() is not called then).
    void setRunLoopForTesting(NRunLoop* runLoop);
    // Tests: the failed-attempt bans, retained, and the sizes of what the
    // admissions keep.
    void timeBanForTesting(NSmartPtr<QVATimeBan>& out);
    struct AuthCounts {
        uint64_t banRecords;
        uint64_t authorisedParties;
        uint64_t pendingRequests;
        uint64_t askRequests;
        uint64_t agentRequests;
        uint64_t sessionInfos;
    };
    AuthCounts authCountsForTesting();
    // Tests: a viewer's credentials as its protocol server hands them in,
    // and every result given to a viewer (called with m_mutex held).
    void authRequestForTesting(QVPServer* server, QVPServerAuthCredentials* credentials);
    using AuthResultHook = std::function<void(QVPServer*, int32_t)>;
    void setAuthResultHookForTesting(AuthResultHook hook);
    void endSessionForTesting(QVPServer* server, int32_t code);
    // Tests: the viewer's intents arrived; the answer (0 or the refusal)
    // reaches the result hook.
    void intentsReceivedForTesting(QVPServer* server);

    // Tests: how an access code is hashed (null: hashAccessCode); a fuzz
    // target keeps the costly hashes of the few codes it tries.
    using CodeHasher = std::function<void(NString* code, NSmartPtr<NString>& out)>;
    void setCodeHasherForTesting(CodeHasher hasher);

    // Monotonic microseconds; tests set their own clock.
    using Clock = std::function<int64_t()>;
    void setClockForTesting(Clock clock);
    int64_t now();
    // Stores the gateway's refreshed tickets in the params of the sessions
    // the reply names: "connections"[i]'s "session_token" is the upper-case
    // GUID text of an authenticated session's protocol server, and the
    // ticket is tickets[i]'s "ticket".
    void updateTickets(NDictionary* reply, NArray* tickets);
    // The protocol server of the first session record (in table order)
    // whose server is authenticated and has this upper-case GUID text.
    void serverForGUIDText(NString* text, NSmartPtr<QVPServer>& out);

    // Direct listeners. The DNS-SD TXT record of the listeners' announcement:
    // "uid=<uid>" (an empty entry without one), "os=<system>", then
    // "qvp=1" and "qvp_ft=1" as remote control and file transfer are allowed.
    static void bonjourTXTRecord(NString* uid, bool rc, bool ft, NSmartPtr<NData>& out);
    // Whether a text of the list is a numeric address equal to `address`
    // (same family and bytes); masks, ranges and host names never match.
    static bool isAddressInList(NArray* list, NSocketAddress* address);
    // Tests: the period of the interface scan (5 s) and the pause before
    // the listeners are rebuilt after a failed accept (1 s).
    void setListenerTimersForTesting(double scanSeconds, double retrySeconds);
    // Tests: the TCP listener (null when none) and the reliable-UDP
    // listeners (null when the list is missing), retained.
    void tcpListenerForTesting(NSmartPtr<NServerSocket>& out);
    void udpListenersForTesting(NSmartPtr<NArray>& out);
    // Tests: the servers of direct and websocket connections, retained.
    void localServersForTesting(NSmartPtr<NArray>& out);
    // Tests: runs the interface scan now, on the server thread.
    void scanInterfacesForTesting();
    // Tests: the TCP listener's accept fails with `code`, on the server
    // thread.
    void failAcceptForTesting(int32_t code);
    // Tests: every curtain status given to a viewer.
    using CurtainStatusHook = std::function<void(QVPServer*, int32_t code, bool locked)>;
    void setCurtainStatusHookForTesting(CurtainStatusHook hook);
    // Tests: the server on whose request the screen is locked, retained.
    void screenLockServerForTesting(NSmartPtr<QVPServer>& out);

    // User sessions and session agents, for viewers that do not come
    // through the quick-connect gateway path. The entries of the session
    // list offered for the credentials; null without a console session.
    void sessionsForCredentials(QVPServerAuthCredentials* credentials, NSmartPtr<NArray>& out);
    // The sessions a user (null: anyone) may be offered; `userHasSession`:
    // one of them is the user's own.
    void filterSessions(NArray* sessions, NString* user, NObject* systemUser, bool fileTransfer,
        bool& userHasSession, NSmartPtr<NMutableArray>& out);
    static void sessionListEntries(NArray* sessions, NSmartPtr<NMutableArray>& out);
    // The console session; behind the screen locker's lock screen, the
    // session it locked (`locked` set).
    void findConsoleSession(bool& locked, NSmartPtr<NSystemSession>& out);
    // The session an admission waiting for an agent goes to, or null with
    // the code it ends with.
    void sessionForRequest(NSystemSessionsManager* manager, QVPServerAuthCredentials* credentials,
        int32_t& failCode, NString* specific, NSmartPtr<NSystemSession>& out);
    // The user-proxy endpoint of a session agent of `role` in the session
    // (null: the console's), with its session, user, secret and whether it
    // runs on the console; null when the table has none.
    void findSessionAgent(NString* sessionID, NString* role, NSmartPtr<NString>& agentSessionID,
        NSmartPtr<NObject>& user, bool& onConsole, NSmartPtr<NData>& secret, NSmartPtr<NSocketEndpoint>& out);
    // The queue step: new login sessions, agents found or started, ends.
    void checkAgentAuthQueue();
    bool hasLiveServer();
    // Asks for the agent that shows the connections in a session (null: the
    // console's); nothing on the quick-connect path.
    void startAgentForInformer(NString* sessionID);
    // Tests: the 60 s waits for an agent ("authreq3", "authreq4"), the
    // kickstarter used instead of the class factory's (null: the factory's),
    // the protocol server's requests for an agent and its agent's answers.
    void setAgentRequestTimerForTesting(double seconds);
    void setKickstarterForTesting(QVAgentKickstarter* kickstarter);
    void sessionAgentRequestForTesting(QVPServer* server, QVPServerAuthCredentials* credentials, NString* sessionId,
        uint8_t remoteControl, uint8_t clipboardAgentOnly);
    void agentAskAuthResponseForTesting(QVPServer* server, int32_t response);
    uint64_t agentAuthQueueCountForTesting();

    QVAgentServerAuthListeners askAuthWanted;
    QVAgentServerAuthListeners elevationWanted;
    // An approval or elevation request has ended without the answer of its
    // own dialog: it expired, its viewer went, or another answer came. The
    // dialog made for it closes.
    QVAgentServerAuthListeners askAuthEnded;
    QVAgentServerLockListeners lockWorkstationWanted;

    // Tests: the activity guard used instead of the process's "NAppNap"
    // (null: none), the run loop of the running thread, and counts.
    void setAppNapForTesting(NAppNap* appNap);
    void runLoopForTesting(NSmartPtr<NRunLoop>& out);
    uint64_t hyperConnectionCountForTesting();
    // Tests: the token of every broker's request, in their order.
    void hyperConnectionTokensForTesting(std::vector<std::string>& out);
    uint64_t hyperServerCountForTesting();
    bool isThreadRunningForTesting();
    // Tests: sees every broker before it starts (to shorten its timers).
    using BrokerHook = std::function<void(QVHyperConnection*)>;
    void setBrokerHookForTesting(BrokerHook hook);
    // Tests: sees every protocol server it makes, once started (to set its
    // admission clock).
    using ServerHook = std::function<void(QVPServer*)>;
    void setServerHookForTesting(ServerHook hook);
    // Tests: the servers of broker streams, retained.
    void hyperServersForTesting(NSmartPtr<NArray>& out);

private:
    void threadMain();
    void shutDownThread();
    void onSessionExpireTimer(NRunLoop* runLoop, int32_t id);

    // The direct listeners, on the server thread.
    void updateListeners();
    bool updateTCPListener();
    bool updateUDPListeners();
    void updateBonjour(bool tcpChanged, bool udpChanged);
    void publishBonjour(NBonjourPublisher* publisher, NSmartPtr<NBonjourPublication>& publication, bool changed,
        int64_t port, const char* type, NData* txtRecord);
    void bonjourPublished(NBonjourPublication* publication, NResult result);
    void scanInterfaces();
    // Tells the agent the reliable-UDP listeners' endpoints when they are
    // not those it was last told.
    void reportListenAddresses();
    void onInterfaceScanTimer(NRunLoop* runLoop, int32_t id);
    void closeUDPListeners();
    void closeListeners();
    void localAccept(NSmartPtr<NServerSocket> listener, NResult result, NSmartPtr<NSocket> socket);
    void onListenerRetryTimer(NRunLoop* runLoop, int32_t id);
    void failTCPAccept(int32_t code);
    void startWebSocketServer();
    void webSocketAccepted(NSmartPtr<NHTTPAsyncServer> server, NSmartPtr<NHTTPRequest> request,
        NSmartPtr<NWebSocketInputStream> input, NSmartPtr<NWebSocketOutputStream> output);

    // The screen lock a viewer asks for.
    void screenLockRequested(NNotification* notification);
    void screenUnlockRequested(NNotification* notification);
    // `lockedHere`: the lock screen was put up by this call, not found.
    int32_t lockScreen(NString* message, bool& locked, bool& lockedHere);
    int32_t unlockScreen();
    void sendCurtainStatus(QVPServer* server, int32_t code, bool locked);

    // The admissions waiting for a session agent.
    void onSessionsChanged(NNotification* notification);
    // Makes the login session a request asked for; false when that failed
    // and ended the request.
    bool createSessionFor(QVAgentServerAuthRequest* request, NSystemSessionsManager* manager);
    void dropForbiddenConsoleSessions(NSystemSession* console);
    // True when the request is done (and leaves the queue).
    bool processQueuedRequest(QVAgentServerAuthRequest* request, NSystemSessionsManager* manager);
    void startProxy(QVAgentServerAuthRequest* request, NSocketEndpoint* endpoint, NData* secret,
        NString* agentSessionID, NObject* agentUser, bool onConsole);
    // 0 lets the viewer's channels through to the agent; -10109 answers the
    // viewer -3; anything else ends the connection with the code.
    void failQueuedServer(QVPServer* server, int32_t code);
    void onAgentRequestExpired(NRunLoop* runLoop, int32_t id);
    int32_t kickstart(NString* sessionID, NString* role, double seconds);
    void kickstarter(NSmartPtr<QVAgentKickstarter>& out);
    std::vector<NSmartPtr<QVAgentServerAuthRequest>> agentRequests();
    void removeAgentRequest(QVAgentServerAuthRequest* request);
    // The session of the agent a server was linked to (null before).
    void setProxySessionID(QVPServer* server, NString* sessionID);
    void proxySessionIDOf(QVPServer* server, NSmartPtr<NString>& out);

    void buildHyperSettings(QVPServerParams* params, NSmartPtr<NObject>& out);
    void startHyperConnection(QVHyperConnection* broker);
    void hyperEstablished(NSmartPtr<QVHyperConnection> broker, NSmartPtr<NInputStream> input,
        NSmartPtr<NOutputStream> output);
    void hyperFailed(NSmartPtr<QVHyperConnection> broker, NResult code);
    void decideAuthFlags(QVPServerParams* params, bool& systemAuth);

    // The protocol servers' callbacks.
    void onIntentsReceived(QVPServer* server);
    void onAuthRequest(QVPServer* server, QVPServerAuthCredentials* credentials);
    void onSessionAgentRequest(QVPServer* server, QVPServerAuthCredentials* credentials, NString* sessionId,
        uint8_t remoteControl, uint8_t clipboardAgentOnly);
    void onAgentAskAuthResponse(QVPServer* server, int32_t response);
    void onServerStateChanged(QVPServer* server, uint8_t flag);
    void onServerStopped(QVPServer* server, int32_t code);
    // Gives the memory that ended sessions freed back to the system.
    void releaseFreedMemory();

    // The party a ban counts against: a direct viewer's address, otherwise
    // the machine uid the gateway reports.
    void partyOf(QVPServer* server, NSmartPtr<NString>& out);
    // Answers -8 when the party's ban runs (not counted as a failure).
    bool refuseIfBanned(QVPServer* server, NString* party);
    void processPendingAuth(NRunLoop* runLoop, int32_t id);
    void authorise(QVPServer* server, QVPServerAuthCredentials* credentials);
    enum class AskKind { Approval, Elevation };
    void authoriseByAsking(QVPServer* server, QVPServerAuthCredentials* credentials, NString* party, AskKind kind);
    void authoriseLocalAccount(QVPServer* server, QVPServerAuthCredentials* credentials, NString* party);
    void authoriseByToken(QVPServer* server, QVPServerAuthCredentials* credentials, NString* party);
    void expireAskRequests(NRunLoop* runLoop, int32_t id);
    // Takes the approval request of the server (or, without one, of the
    // timer) out of its queue; null when there is none.
    NSmartPtr<QVAgentServerAuthRequest> takeAskRequest(QVPServer* server, int64_t timerId);
    // Tells the request's dialog that it has ended.
    void announceAskEnded(QVAgentServerAuthRequest* request);
    // Refuses an ask when its party has as many waiting as allowed (true);
    // when everybody together has, ends the oldest request of the party
    // holding the most to make room.
    bool refuseAskBeyondBound(QVPServer* server, NString* party);
    // Refuses (with the reason) a viewer that would pass the bounds of
    // admitted viewers; true when refused.
    bool refuseBeyondAdmittedBound(QVPServer* server, NString* party);
    // The waiting requests that hold `server` leave their queues.
    void dropRequestsOf(QVPServer* server);

    // Paths not yet admitted. The party's key: "address " and the address of
    // a direct viewer, "viewer " and the machine uid of a gateway viewer,
    // null for a websocket viewer (counted in all only).
    static void pathPartyOf(QVPServerParams* params, NSmartPtr<NString>& out);
    struct UnadmittedPath;
    // Also notes that the path's viewer has shown itself, for good.
    PathStage stageOf(UnadmittedPath& entry);
    // On the server thread, before a new path of `party` is made or, for
    // `newcomer` already counted, before it starts: closes paths until the
    // party and the total are below their bounds (not counting the
    // newcomer); false, with a log line, when only paths being decided are
    // left to close: the newcomer is refused.
    bool makeRoomForPath(NString* party, NObject* newcomer = nullptr);
    // The index of the path to close among those of `party` (null: all),
    // the newcomer left out: the least advanced, the oldest of its stage;
    // -1 when only paths being decided are left.
    ptrdiff_t pathToClose(NString* party, NObject* newcomer, PathStage& stage);
    void closeUnadmittedPath(size_t index);
    // `socket`: a direct TCP viewer's own connection, whose bytes waiting
    // to be read show that its viewer has spoken before its reader got to
    // them.
    void countPath(NObject* path, NString* party, NSocket* socket = nullptr);
    // On the server thread: a gateway request's broker, counted at once on
    // the main thread (where a running path cannot be closed), gets its
    // room or is dropped.
    void admitRequestedPath(QVHyperConnection* broker);
    // The paths of `party` (null: all), `except` left out.
    uint64_t unadmittedCountOf(NString* party, NObject* except = nullptr);
    // The path leaves the count: authorised, stopped or failed.
    void forgetPath(NObject* path);
    // A broker's path became a protocol server: the same place in the count.
    void replacePath(NObject* broker, NObject* server);
    // The path's viewer handed in its credentials (asked), or its attempt
    // was refused.
    void markPath(NObject* path, bool asked, bool refused);
    // Ends a broker that has not reached its peer yet.
    void dropBroker(QVHyperConnection* broker);
    void authSucceeded(QVPServer* server, QVPServerAuthCredentials* credentials, NString* forcedSession);
    void authFailed(QVPServer* server, NString* party, int32_t code);
    // Gives the viewer its result, with the sessions to choose from and
    // whether a session agent is needed.
    void answerAuth(QVPServer* server, int32_t result, NArray* sessions = nullptr, bool agentWanted = false);
    // The session path's result: the sessions the credentials may choose
    // from (only the forced one when given), or -9 / -6 without any.
    void offerSessions(QVPServer* server, QVPServerAuthCredentials* credentials, NString* forcedSession);
    void endSession(QVPServer* server, int32_t code);
    void endSessionRecord(QVPServer* server, int32_t code);
    // Locks the console session a remote-control session worked in, when
    // the settings ask for it.
    void lockWorkstationAfter(QVPServer* server);
    void dropServerBroker(QVPServer* server);

    // A path not yet admitted, with its party and what its viewer did.
    struct UnadmittedPath {
        NSmartPtr<NObject> path;
        NSmartPtr<NString> party;
        NSmartPtr<NSocket> socket;
        // The viewer said its hello, or reached the tunnel service.
        bool shown = false;
        bool asked = false;
        bool refused = false;
    };

    NMutexInlineRec m_mutex;
    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NAppNap> m_appNap;
    bool m_appNapActive = false;
    NSmartPtr<NServerSocket> m_tcpListener;
    int64_t m_tcpPort = -1;
    int64_t m_udpPort = -1;
    // The reliable-UDP listeners (NSocketNUDP), in the scan's order; null
    // after the listeners were closed, so the next update rebuilds them.
    NSmartPtr<NMutableArray> m_udpListeners;
    // The listeners' endpoints the agent was last told of.
    NSmartPtr<NArray> m_reportedListenAddresses;
    NRunLoopTimerHandle m_interfaceScanTimer;
    // Rebuilds the listeners a while after a failed accept.
    NRunLoopTimerHandle m_listenerRetryTimer;
    double m_interfaceScanSeconds = 5.0;
    double m_listenerRetrySeconds = 1.0;
    NSmartPtr<NServerSocket> m_webSocketListener;
    NSmartPtr<NHTTPAsyncServer> m_webSocketServer;
    NSmartPtr<NBonjourPublication> m_bonjourTCP;
    NSmartPtr<NBonjourPublication> m_bonjourUDP;
    NSmartPtr<NMutableArray> m_hyperConnections;
    NSmartPtr<NMutableArray> m_hyperServers;
    // The broker behind each server of m_hyperServers: releasing a broker
    // cancels what it still holds, a relayed path's tunnel stream included,
    // so it goes only with its server.
    std::vector<std::pair<NSmartPtr<QVPServer>, NSmartPtr<QVHyperConnection>>> m_serverBrokers;
    NSmartPtr<NMutableArray> m_localServers;
    NSmartPtr<QVPServer> m_screenLockServer;
    NSmartPtr<NThread> m_thread;
    NSmartPtr<NDictionary> m_sessionAgents;
    NSmartPtr<QVAgentSettings> m_settings;
    NSmartPtr<NArray> m_services;
    NSmartPtr<NMutableDictionary> m_sessionInfos;
    NRunLoopTimerHandle m_sessionExpireTimer;
    // When the memory that ended sessions freed is given back once more
    // (microseconds of now(); 0 when not due): a session's own threads let
    // go of their last frames and buffers after the pass that follows its
    // end.
    int64_t m_releaseMemoryAgainAt = 0;
    std::atomic<uint64_t> m_memoryReleases { 0 };
    bool m_quickConnect = false;
    NSmartPtr<QVAgentConnNotifier> m_connNotifier;
    Clock m_clock;
    NSmartPtr<QVATimeBan> m_timeBan;
    // Parties whose last attempt succeeded: never slowed down.
    NSmartPtr<NMutableArray> m_authorisedParties;
    int64_t m_lastAuthFailureTime = 0;
    NSmartPtr<NMutableArray> m_pendingAuthRequests;
    NRunLoopTimerHandle m_pendingAuthTimer;
    NSmartPtr<NMutableArray> m_askAuthQueue;
    // The paths not yet admitted, oldest first.
    std::vector<UnadmittedPath> m_unadmitted;
    NSmartPtr<NMutableArray> m_agentAuthQueue;
    double m_agentRequestSeconds = 60.0;
    NSmartPtr<QVAgentKickstarter> m_kickstarterForTesting;
    // The agent session each linked server was given with its endpoint.
    std::vector<std::pair<NSmartPtr<QVPServer>, NSmartPtr<NString>>> m_proxySessionIDs;
    double m_pendingAuthSeconds = 1.0;
    double m_askSeconds = 60.0;
    AuthResultHook m_authResultHook;
    CodeHasher m_codeHasher;
    BrokerHook m_brokerHook;
    ServerHook m_serverHook;
    CurtainStatusHook m_curtainStatusHook;
};
