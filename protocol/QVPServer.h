#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NSelectorListAccessors.h"
#include "protocol/QVPAuthRecords.h"
#include "protocol/QVPControlRecords.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "transport/QVPRecordingHeader.h"

class MNetworkRateInfo;
class NArray;
class NData;
class NGUID;
class NInputStream;
class NMutableData;
class NNotification;
class NOutputStream;
class NServerSocket;
class NSocket;
class NDictionary;
class NSocketDispatcherVirtual;
class NSocketEndpoint;
class NSocketVirtual;
class NSocketNUDP;
class NString;
class NTimer;
class QVPServer;
class QVPConnectionAllowance;
class QVPControlRecord;
class QVPRelayServer;
class QVPServerCalls;
class QVPServerAuthDH;
class QVPServerAuthDH2;
class QVPServerModule;
class QVPServerParams;
class QVPTransportDest;
class QVPTransportSrc;
class QVPServerUserProxyR2U;
class QVPServerUserProxyU2R;

// The events of a protocol server and what their listeners get after the
// server (retained for the call).
using QVPServerIntentsReceivedEvent = void(QVPServer*);
using QVPServerAuthRequestedEvent = void(QVPServer*, QVPServerAuthCredentials*);
// The credentials, the selected session id, whether the channel is a
// remote-control one, and a byte that is always 0.
using QVPServerStartSessionAgentEvent = void(QVPServer*, QVPServerAuthCredentials*, NString*, uint8_t, uint8_t);
using QVPServerClientInfoReceivedEvent = void(QVPServer*);
using QVPServerUserAnsweredEvent = void(QVPServer*, int32_t);
using QVPServerChannelOpenedEvent = void(QVPServer*);
using QVPServerStateChangedEvent = void(QVPServer*, uint8_t);
using QVPServerStoppedEvent = void(QVPServer*, int32_t);

// What the agent core lists of one connection, read at once under the
// server's mutex.
struct QVPServerSnapshot {
    NSmartPtr<NData> sessionToken;
    // The monotonic microseconds of the last successful auth result; 0
    // before.
    int64_t authTime = 0;
    int32_t intent = 100;
    // The port of the last relay request; 0 without one.
    uint16_t relayPort = 0;
    bool observing = false;
    bool authenticated = false;
    bool stopped = true;
    NSmartPtr<NString> selectedSessionID;
    NSmartPtr<QVPServerParams> params;
};

// The host side of one remote-access connection: it owns the connection's
// transport reader and writer, handles every channel-zero command, admits
// the viewer step by step (hello, authentication, encryption) and tells the
// agent core what happens through its listener lists. The agent core
// creates one server per connection, adds its listeners, starts it, and
// stops or terminates it when it ends the connection.
//
// Commands arrive on the transport's reader thread; transport failures and
// the secure-attention notification are performed on the run loop given at
// construction (the agent server's); the delayed stop after terminate()
// runs on the main thread; the agent core calls in from its own threads.
// One recursive mutex guards every member. Listeners are never called with
// it held: what a call needs is copied under the mutex, the mutex is let
// go, then the listeners run on the thread that raised the event, so a
// listener may call back into the server (terminate, stop, completeAuth).
//
// The stopped listeners hear exactly one code, from whichever stop comes
// first: a failed command, the viewer's Disconnect, a transport failure or
// the delayed stop of terminate(). A stop() of the agent core's own is not
// reported back to it.
class QVPServer : public NObject {
    N_CLASS(QVPServer, NObject)
public:
    // Fixed at construction.
    enum Mode : int32_t {
        // Inside a user-session agent, fed by a service over the user-proxy
        // link.
        ModeSessionAgent = 0,
        // A service: remote-control channels go to a session agent.
        ModeService = 1,
        // Quick-connect: the server runs in the user's own session and
        // serves every channel itself.
        ModeQuickConnect = 2,
    };
    // The activity the agent core sees.
    enum ActivityState : int32_t { ActivityIdle = 0, ActivityActive = 1, ActivityTerminating = 2 };

    static constexpr double kTerminateStopDelay = 5.0;
    // How long a viewer's path may take to be admitted (services and
    // quick-connect): its hello must be complete kHelloSeconds after the
    // server started, and, where authentication is required, the viewer
    // authenticated kAuthSeconds after the hello, not counting the time the
    // agent core takes to decide on credentials (it may be waiting for the
    // person at the host). A path past either limit is logged and stopped
    // with kNResultTimeout: a sender who dribbles its bytes would otherwise
    // hold the path and its threads for as long as it keeps sending.
    static constexpr double kHelloSeconds = 30.0;
    static constexpr double kAuthSeconds = 120.0;
    // The most relays one connection runs at once. Each holds a socket to
    // the local service (and the viewer's connection for it): a viewer that
    // connects without end would otherwise take every descriptor of the
    // host. Over the virtual dispatcher a relay connection beyond it is
    // rejected before it is accepted; one accepted beyond it elsewhere is
    // closed at once, before any service is connected for it.
    static constexpr size_t kMaxRelays = 32;
    // The silence watch of services and quick-connect servers. A viewer
    // whose transport answers the acknowledgement request sends something
    // at that interval (half a second) even when its person does nothing;
    // once it has sent one, nothing at all from it for kSilentInputSeconds
    // means its machine sleeps or its network is gone: every key and button
    // it holds goes up (a held key would go on repeating into the person's
    // window), and what it sends once heard again is injected as before.
    // Nothing for kSilenceLimitSeconds ends the connection with
    // kNResultTimeout, unless the ping of the keep-alive runs, which ends it
    // by its own rule. Time the reader spends paused, or held back while
    // the output is over its budget and draining or while the viewer's
    // bytes keep coming (read aside meanwhile), is not silence, for the
    // ping either. A viewer that never acknowledged is judged by the
    // keep-alive alone. Both limits grow by the viewer's round trip as its
    // connection measures it (at most kMostRoundTripSeconds): on a slow link
    // whose queue fills, what the viewer sends comes that much later (its
    // own segments wait for this host's acknowledgements, which wait in
    // that queue), while a viewer that stops on a quick link is still
    // judged after a few seconds.
    static constexpr double kSilentInputSeconds = 3.0;
    static constexpr double kSilenceLimitSeconds = 60.0;
    static constexpr double kMostRoundTripSeconds = 30.0;
    // The most channels one connection holds open at once. Every channel
    // gets a module of its own, and each module its own buffers, threads
    // and collections: a viewer that opened channels without end would
    // multiply them all. A viewer uses one channel of each kind, and one
    // video channel for each display it shows. Channels of a kind whose
    // streams cost the host more have a bound of their own besides
    // (QVPServerModule::channelBound: video by the host's displays, sound).
    // A channel beyond a bound is answered with kNResultOverflow and an
    // error that names the bound. What the modules hold for the viewer is
    // bounded for all its channels together besides
    // (QVPConnectionAllowance).
    static constexpr uint64_t kMaxChannels = 32;

    // Retains its arguments (`relayAcceptSocket` may be null); makes the
    // session token and observes the secure-attention notification. Nothing
    // is read or sent before start().
    QVPServer(NRunLoop* runLoop, NInputStream* inputStream, NOutputStream* outputStream,
        NServerSocket* relayAcceptSocket, QVPServerParams* params, int32_t mode);
    ~QVPServer() override;
    static void create(NRunLoop* runLoop, NInputStream* inputStream, NOutputStream* outputStream,
        NServerSocket* relayAcceptSocket, QVPServerParams* params, int32_t mode, NSmartPtr<QVPServer>& out);

    // Makes the transport, binds it and starts its reader. Once only.
    void start();
    // Stops the transport (and with it the connection) when running, and
    // cancels the timers in any case; may be called more than once. Does
    // not call the stopped listeners.
    void stop();
    // Sends the code and text to the viewer as an error, reports the state
    // change, and stops with code 0 after the stop delay (on the main
    // thread) unless an earlier stop happens.
    void terminate(int32_t code, NString* text);

    // One channel-zero command, on the transport's reader thread: dispatched
    // under the mutex; a negative answer stops the server with that code.
    virtual NResult onControlCommand(int32_t code, const uint8_t* body, uint64_t length);

    void setParams(QVPServerParams* params);
    void params(NSmartPtr<QVPServerParams>& out);
    bool isObserving();
    int32_t mode() const { return m_mode; }
    // Whether the server is not running (before start and after a stop).
    bool isStopped();
    int32_t activityState();
    // The connection's 64 random bytes, retained.
    void sessionToken(NSmartPtr<NData>& out);
    // The server's own random identifier, made at construction, retained;
    // the gateway names a session by its upper-case text.
    void guid(NSmartPtr<NGUID>& out);
    // The client's version from its hello (all 0 before it).
    QVPRecordingHeader clientVersion();
    // Whether the viewer's hello has come (or immediate multichannel made
    // it unnecessary).
    bool isHelloReceived();

    // Sends QVPCmd_Error with the code and text (none: no text). The mutex
    // is held by the caller.
    void sendError(int32_t code, NString* text);
    // The same, taking the mutex.
    void sendErrorLocked(int32_t code, NString* text);
    // What the dispatcher does for QVPCmd_StartMultichannel and QVPCmd_Pong.
    NResult handleStartMultichannel();
    void handlePong();
    // Reports the first activity once: the stateChanged listeners get the
    // flag. Later calls, and calls while terminating, do nothing.
    void setActive(bool flag);

    // The agent core's answer to the intents: a negative result is sent as
    // an error with the text; otherwise the parameters' methods, filtered
    // for the client's version and intent, are offered. Any thread.
    void sendAuthMethods(int32_t result, NString* text);
    // The agent core's decision on the credentials, while the server runs:
    // the session list is kept (its first session selected) and the result
    // sent with the connection's token when it is 0. Any thread.
    void completeAuth(int32_t result, NArray* sessionList, uint8_t needStartUserAgent);
    // Sends the auth result; 0 also marks the viewer authenticated.
    void sendAuthResult(int32_t result);
    // Sends the server's information: its system, commands and flags.
    void sendServerInfo();

    // The last credentials handed to the authRequested listeners, retained.
    void credentials(NSmartPtr<QVPServerAuthCredentials>& out);
    int32_t intent();
    bool isAuthenticated();
    bool isEncrypted();
    // The chosen session id, retained; null until one is chosen.
    void selectedSessionID(NSmartPtr<NString>& out);
    // Whether the chosen session is a new one or not the console.
    bool isVirtualSession();
    bool needStartUserAgent();
    // The monotonic microseconds of the last successful auth result; 0
    // before.
    int64_t lastActiveTime();
    // The file server's last byte totals (sent, received), kept in
    // quick-connect mode; in the other modes they go to the other end.
    void lastFileServerStats(int64_t& sent, int64_t& received);
    // A local file server's byte totals, on m_runLoop: kept in quick-connect
    // mode, sent to the other end otherwise.
    void fileServerStats(int64_t sent, int64_t received);
    // The fields the agent core lists, read at once.
    void snapshot(QVPServerSnapshot& out);
    // The second list of the client's information (the commands it
    // answers); empty before it came.
    std::vector<int64_t> clientCommands();

    // Channels: the handlers of QVPCmd_OpenChannel and QVPCmd_CloseChannel.
    // openChannel offers the channel to the active modules and then to a
    // new instance of every registered one, and answers the viewer with
    // QVPCmd_OpenChannelResult (0 taken, -1 taken by nobody, -10102 when a
    // remote-control module needs an authenticated viewer).
    virtual void openChannel(int64_t channel, NData* name);
    virtual void closeChannel(int64_t channel);
    void sendOpenChannelResult(int64_t channel, int64_t status);
    // Whether the name is at least 9 bytes and starts with "CLIPBOARD".
    static bool isClipboardChannelName(NData* name);
    // The active modules, retained, in the order they were started.
    std::vector<NSmartPtr<QVPServerModule>> modules();
    // Whether the viewer said it records the session.
    bool isRecording();

    // Tests and the test host: the keep-alive's tick (5 s) and its limit
    // for a silent viewer and an unanswered ping (30 s), and the period of
    // the network information (1 s). Before the first channel opens.
    void setKeepAliveTimingForTesting(double pingInterval, double pingTimeout, double netInfoInterval);
    // Tests and the test host: the silence watch's tick (1 s) and
    // its two limits. Before the first channel opens.
    void setSilenceTimingForTesting(double interval, double inputSeconds, double limitSeconds);
    // The port of the last relay request; 0 before any.
    uint16_t relayPort();
    // Logs the description of every running relay.
    void logRelays();
    // How many relays run (tests).
    size_t relayCount();

    // Service mode and the user-proxy link. The agent core found a session
    // agent: its local endpoint, the secret shared with it, the session
    // information and whether the screen can be locked. A non-RC endpoint
    // of an RC connection is kept as the secondary link.
    void setProxyEndpoint(uint8_t isRemoteControl, NSocketEndpoint* endpoint, NData* secret, NDictionary* sessionInfo,
        uint8_t lockAvailable);
    // The session agent the core had to start runs: resumes the viewer's
    // commands and passes the waiting channels.
    void connectProxies();
    // The curtain's state after a "lockScreen" or "unlockScreen"
    // notification, to the session agent.
    void sendCurtainStatus(int32_t value, uint8_t isLocked);
    // A session agent's answer to a service's ask-auth request.
    void sendAskAuthResponse(int32_t answer);
    void cancelNetworkInfoProxyTimer();
    // Whether the primary link to the session agent is up.
    bool isProxyConnected();
    // Mode 0: whether the service proved it knows the secret.
    bool isServiceAuthenticated();

    // Tests: the private key of the next Diffie-Hellman exchanges, as
    // big-endian bytes (null: random).
    void setDHPrivateKeyForTesting(NData* privateKey);

    // Listener lists: add a (target, method) pair or a callback, before
    // start(); remove every entry of a target.
#define QVP_SERVER_LISTENERS(Name, Event, member) N_SELECTOR_LIST_ACCESSORS(Name, Event, member, m_mutex)
    QVP_SERVER_LISTENERS(IntentsReceived, QVPServerIntentsReceivedEvent, m_intentsReceivedListeners)
    QVP_SERVER_LISTENERS(AuthRequested, QVPServerAuthRequestedEvent, m_authRequestedListeners)
    QVP_SERVER_LISTENERS(StartSessionAgent, QVPServerStartSessionAgentEvent, m_startSessionAgentListeners)
    QVP_SERVER_LISTENERS(ClientInfoReceived, QVPServerClientInfoReceivedEvent, m_clientInfoReceivedListeners)
    QVP_SERVER_LISTENERS(UserAnswered, QVPServerUserAnsweredEvent, m_userAnsweredListeners)
    QVP_SERVER_LISTENERS(ChannelOpened, QVPServerChannelOpenedEvent, m_channelOpenedListeners)
    QVP_SERVER_LISTENERS(StateChanged, QVPServerStateChangedEvent, m_stateChangedListeners)
    QVP_SERVER_LISTENERS(Stopped, QVPServerStoppedEvent, m_stoppedListeners)
#undef QVP_SERVER_LISTENERS

    // Tests and the test host: the delay between terminate() and its stop.
    void setTerminateDelayForTesting(double seconds);
    // Tests: the admission state that authentication and encryption set.
    void setAdmissionForTesting(bool authenticated, bool encrypted, bool dhResponseSeen);
    // Tests that drive the agent core's decisions alone: servers started
    // while this is set make their transport but neither read nor write
    // (no reader or writer thread); what they would send is dropped.
    static void setIdleTransportsForTesting(bool idle);
    // Tests: the clock of the admission limits (monotonic seconds) and how
    // often they are checked (1 s); the limits count from the clock's
    // present reading. Any time while the server runs.
    void setAdmissionTimingForTesting(std::function<double()> clock, double checkInterval);
    // Tests: how many checks of the admission limits have run.
    uint64_t admissionChecksForTesting();

private:
    // The dispatcher: 0 to go on, a negative code to stop. m_mutex is held;
    // listener calls and a requested stop go into `calls`.
    NResult dispatchCommand(int32_t code, const uint8_t* body, uint64_t length, QVPServerCalls& calls);
    NResult dispatchAdmitted(int32_t code, const uint8_t* body, uint64_t length, QVPServerCalls& calls);
    NResult handleHello(const uint8_t* body, uint64_t length);
    NResult handleDisconnect(const uint8_t* body, uint64_t length, QVPServerCalls& calls);
    NResult startMultichannel();

    // Channels, keep-alive and network information; m_mutex is held.
    NResult handleOpenChannel(const uint8_t* body, uint64_t length, QVPServerCalls& calls);
    NResult handleCloseChannel(const uint8_t* body, uint64_t length);
    NResult handlePing();
    NResult handleNotifyRecording(const uint8_t* body, uint64_t length);
    NResult handleNotifyObserveMode(const uint8_t* body, uint64_t length, QVPServerCalls& calls);
    void openChannelLocked(int64_t channel, NData* name, QVPServerCalls& calls);
    // True (and logged) for a number no channel may be opened on: 0 (the
    // control channel), a negative one, or one already open.
    bool channelNumberRefused(int64_t channel);
    // Whether another channel of `module`'s kind would pass its bound
    // (QVPServerModule::channelBound); refuses it when so.
    bool channelKindRefused(int64_t channel, QVPServerModule* module);
    // Answers the channel with kNResultOverflow and an error saying the
    // connection holds at most `what` at once (and why, when `reason` is
    // given), and logs it.
    void refuseBeyondBound(int64_t channel, const std::string& what, const std::string& reason);
    void closeChannelLocked(int64_t channel);
    // A remote-control channel that a service leaves to the session agent.
    void passChannelToAgent(int64_t channel, NData* name, QVPServerCalls& calls);
    void sendChannelPriority(int64_t channel);
    void startPingTimerIfWanted();
    void startNetworkInfoTimer();
    void requestAcks();
    void requestNetworkInfo();
    void pingTimerFired(NRunLoop* runLoop, int32_t tag);
    void startSilenceWatch();
    void silenceTimerFired(NRunLoop* runLoop, int32_t tag);
    // The moment since which the viewer counts as silent, given the last
    // time it was heard: later when the reader was paused since, bytes came
    // while it was held back, or the output, over its budget, drained since
    // (sampled at each call).
    int64_t silentSinceLocked(int64_t heard, int64_t now);
    // The viewer's round trip as its connection measures it now, in
    // microseconds: the larger of the transport's last measurement (from
    // the viewer's acknowledgements of what was sent) and the socket's
    // retransmission time-out without back-off (TCP's smoothed round trip
    // and four times its deviation, kept from the acknowledgements of every
    // segment, so that it follows a queue as it fills, and left as it was
    // when nothing comes back); at most kMostRoundTripSeconds.
    int64_t roundTripAllowanceLocked();
    void netInfoTimerFired(NRunLoop* runLoop, int32_t tag);
    // A module's failure, on m_runLoop.
    void moduleFailed(QVPServerModule* module, int32_t code, NString* detail, bool framingLost);
    void stopModules();

    // The admission limits (kHelloSeconds, kAuthSeconds); m_mutex is held
    // but in the timer. The limits apply to a service's and a quick-connect
    // server's viewer, not to a session agent's link.
    bool admissionLimited() const;
    double admissionNow() const;
    void startAdmissionTimerLocked();
    void admissionTimerFired(NRunLoop* runLoop, int32_t tag);
    // The credentials went to the agent core, which has not decided yet;
    // then its decision came.
    void awaitDecisionLocked();
    void decisionMadeLocked();

    // The authentication exchange; m_mutex is held.
    NResult handleIntents(const uint8_t* body, uint64_t length, QVPServerCalls& calls);
    NResult handleAuthMethodRequest(const uint8_t* body, uint64_t length, QVPServerCalls& calls);
    NResult handleDHResponse(const uint8_t* body, uint64_t length, bool version2, QVPServerCalls& calls);
    void sendWrongAuthMethod();
    void sendAuthMethodsLocked(int32_t result, NString* text);
    void sendAuthResultLocked(int32_t result);
    void storeSessionList(NArray* sessionList);

    // Encryption, client and server information and sessions; m_mutex is
    // held.
    NResult startEncryption(const uint8_t* body, uint64_t length, bool inPlace);
    // Layers the encrypting streams over the current ones.
    NResult wrapStreams(NData* key);
    // The in-place start over a reliable UDP socket: its own payload
    // encryption, reads at once, writes once the socket has sent what was
    // queued (m_mutex is let go while it drains).
    NResult startSocketEncryption(NSocketNUDP* socket, NData* key);
    NResult handleClientInfo(const uint8_t* body, uint64_t length, QVPServerCalls& calls);
    void sendServerInfoLocked();
    NResult sendSessionList();
    NResult selectSession(const uint8_t* body, uint64_t length);
    // Sends `code` with an empty body or `record`. m_mutex is held.
    void sendCommand(int32_t code, const QVPControlRecord* record);

    // Relays to local services and the virtual dispatcher; m_mutex is held
    // by the handlers, taken by the callbacks (on the run loop).
    NResult startRelay(const uint8_t* body, uint64_t length, QVPServerCalls& calls);
    NResult startVirtualDispatcher();
    NSmartPtr<QVPRelayServer> makeRelay(NInputStream* input, NOutputStream* output);
    // Whether the relays report encrypted: asked for and a key present.
    uint8_t relayEncryptedByte();
    void relayAccepted(NSmartPtr<NServerSocket> listening, NResult result, NSmartPtr<NSocket> socket);
    // Arms the accept of the next relay connection (m_mutex held).
    void rearmRelayAccept();
    void relayStarted(NSmartPtr<QVPRelayServer> relay);
    // The body of the hand-over thread relayStarted makes: sends the answer
    // as the connection's last message and lets the relay proceed.
    void handOverToRelay();
    void relayFailed(NSmartPtr<QVPRelayServer> relay, NResult result);
    void channelZeroAccepted(NSmartPtr<NServerSocket> listening, NResult result, NSmartPtr<NSocket> socket);
    void stopRelaysLocked();
    // Before an in-place relay: every channel's module stops and its
    // channel is forgotten, the session agents' links too. m_mutex is held.
    void stopChannelsForRelay();

    // Stops and tells the stopped listeners, unless already stopped. Not
    // with m_mutex held.
    void stopWithCode(int32_t code);
    // m_mutex is held.
    void stopLocked();
    void setActiveLocked(bool flag, QVPServerCalls& calls);

    void channelZeroMessage(int32_t code, const uint8_t* body, uint64_t length);
    void transportDestFailed(int32_t code);
    void transportSrcFailed(int32_t code);
    void delayedStop(NTimer* timer);
    void injectSASNotification(NNotification* notification);

    // One link to a session agent (primary, or secondary for a non-RC
    // intent).
    struct ProxyLink {
        int64_t channel = -1;
        NSmartPtr<NData> channelName;
        NSmartPtr<NSocketEndpoint> endpoint;
        NSmartPtr<NData> secret;
        NSmartPtr<NSocket> socket;
        NSmartPtr<QVPServerUserProxyU2R> u2r;
        NSmartPtr<QVPServerUserProxyR2U> r2u;
        NSmartPtr<QVPTransportSrc> linkReader;
    };
    // m_mutex is held.
    void startProxy(ProxyLink& link);
    void connectProxy(ProxyLink& link, QVPServerCalls& calls);
    void dropProxyLink(ProxyLink& link);
    void peerInfoOf(ProxyLink& link, NSmartPtr<NDictionary>& out);
    // Link failures and the session agent's requests, on m_runLoop.
    void proxyLinkFailed(int32_t code);
    void stopProxy();
    void proxyNetInfoRequested(int64_t interval);
    void proxyNetInfoTimerFired(NRunLoop* runLoop, int32_t tag);
    void proxyAskAuthAnswered(int32_t answer);
    void proxySASRequested();
    void proxyFileServerStats(uint64_t first, uint64_t second);
    void proxyCurtainModeRequested(uint8_t on, NString* message);
    void proxyCurtainStatusQueried();
    void proxyForwardFailed(int32_t code);
    // Mode 0: what the service sends over the link.
    void peerInfoReceived(NDictionary* peerInfo);
    void askAuthRequestReceived(int32_t kind, NDictionary* info);

    NMutexInlineRec m_mutex;
    const int32_t m_mode;
    NSmartPtr<NRunLoop> m_runLoop;
    NSmartPtr<NInputStream> m_inputStream;
    // The connection's socket under the streams it began with (null over
    // a virtual socket's streams): its round-trip estimate is the silence
    // watch's (the streams change once encryption begins).
    NSmartPtr<NSocket> m_connectionSocket;
    NSmartPtr<NOutputStream> m_outputStream;
    NSmartPtr<QVPTransportSrc> m_transportSrc;
    NSmartPtr<QVPTransportDest> m_transportDest;
    bool m_varintFraming = false;
    bool m_wideAuthSet = false;
    NSmartPtr<QVPServerParams> m_params;
    NSmartPtr<NServerSocket> m_relayAcceptSocket;
    bool m_encrypted = false;
    bool m_serviceAuthenticated = false;
    bool m_authenticated = false;
    bool m_dhResponseSeen = false;
    int32_t m_authMethod = -1;
    bool m_helloReceived = false;
    QVPRecordingHeader m_clientVersion;
    // Admission: when the server started and the hello came, on the
    // admission clock; the time the agent core took to decide (and since
    // when it is deciding, -1 when it is not).
    NRunLoopTimerHandle m_admissionTimer;
    std::function<double()> m_admissionClock;
    double m_admissionCheckInterval = 1.0;
    double m_openedAt = 0;
    double m_helloAt = 0;
    double m_decisionSeconds = 0;
    double m_decisionSince = -1;
    uint64_t m_admissionChecks = 0;
    // The keep-alive and network-information timers, on m_runLoop.
    NRunLoopTimerHandle m_netInfoTimer;
    NRunLoopTimerHandle m_netInfoProxyTimer;
    NRunLoopTimerHandle m_pingTimer;
    int64_t m_pingSentAt = 0;
    double m_pingInterval = 5.0;
    int64_t m_pingTimeout = 30000000;
    double m_netInfoInterval = 1.0;
    bool m_acksRequested = false;
    // The silence watch, on m_runLoop; whether the silent viewer's input
    // was let go of; what the output had sent and whether it was over its
    // budget at the last look, and the last time it was seen draining while
    // over.
    NRunLoopTimerHandle m_silenceTimer;
    double m_silenceInterval = 1.0;
    int64_t m_silentInputLimit = int64_t(kSilentInputSeconds * 1e6);
    int64_t m_silenceLimit = int64_t(kSilenceLimitSeconds * 1e6);
    bool m_silentInputReleased = false;
    uint64_t m_outputTakenSample = 0;
    bool m_outputWasOver = false;
    int64_t m_outputDrainedAt = 0;
    bool m_netInfoRequestSent = false;
    bool m_recording = false;
    // The modules serving channels, in the order they were started.
    std::vector<NSmartPtr<QVPServerModule>> m_modules;
    // What the modules of this connection may hold together.
    NSmartPtr<QVPConnectionAllowance> m_allowance;
    // Channels refused for the bound (said once until one opens again).
    bool m_refusedChannels = false;
    bool m_stopped = true;
    bool m_started = false;
    int32_t m_activityState = ActivityIdle;
    // The code of the first terminate(): channels asked for afterwards are
    // answered with it.
    int32_t m_terminateCode = 0;
    NSmartPtr<NMutableData> m_sessionToken;
    NSmartPtr<NGUID> m_guid;
    NSmartPtr<MNetworkRateInfo> m_rateInfo;
    int32_t m_intent = QVPCmdIntents::kIntentNone;
    bool m_isObserving = false;

    // Authentication: the offered methods (set once offered), the chosen
    // one's exchange, the last credentials and the result.
    std::vector<int32_t> m_allowedMethods;
    bool m_methodsOffered = false;
    NSmartPtr<QVPServerAuthDH> m_dhV1;
    NSmartPtr<QVPServerAuthDH2> m_dhV2;
    NSmartPtr<QVPServerAuthCredentials> m_credentials;
    bool m_authResultSent = false;
    int64_t m_lastActiveTime = 0;
    int64_t m_lastFileServerSent = 0;
    int64_t m_lastFileServerReceived = 0;
    NSmartPtr<NData> m_dhPrivateKeyForTesting;
    uint8_t m_encryptionMode = 0;
    // Sessions and the client's information.
    NSmartPtr<NArray> m_sessionList;
    NSmartPtr<NString> m_selectedSession;
    bool m_virtualSession = false;
    bool m_needStartUserAgent = false;
    QVPCmdClientInfo m_clientInfo;
    // The delayed stop of terminate(), on the main thread.
    NSmartPtr<NTimer> m_delayedStopTimer;
    double m_terminateDelay = kTerminateStopDelay;

    // The last relay request and what runs for it.
    bool m_relayRequested = false;
    uint8_t m_relayEncryption = 0;
    uint8_t m_relayInPlace = 0;
    uint16_t m_relayPort = 0;
    std::vector<NSmartPtr<QVPRelayServer>> m_relays;
    std::vector<NSmartPtr<QVPRelayServer>> m_stoppedRelays;
    // The in-place relay the connection is being handed over to, until the
    // hand-over thread takes it.
    NSmartPtr<QVPRelayServer> m_handOverRelay;
    NSmartPtr<NSocketDispatcherVirtual> m_virtualDispatcher;
    NSmartPtr<NSocketVirtual> m_channelZeroSocket;

    // Service mode.
    ProxyLink m_primaryLink;
    ProxyLink m_secondaryLink;
    NSmartPtr<NDictionary> m_proxySessionInfo;
    uint8_t m_lockAvailable = 0;

    NSelectorList<QVPServerIntentsReceivedEvent> m_intentsReceivedListeners;
    NSelectorList<QVPServerAuthRequestedEvent> m_authRequestedListeners;
    NSelectorList<QVPServerStartSessionAgentEvent> m_startSessionAgentListeners;
    NSelectorList<QVPServerClientInfoReceivedEvent> m_clientInfoReceivedListeners;
    NSelectorList<QVPServerUserAnsweredEvent> m_userAnsweredListeners;
    NSelectorList<QVPServerChannelOpenedEvent> m_channelOpenedListeners;
    NSelectorList<QVPServerStateChangedEvent> m_stateChangedListeners;
    NSelectorList<QVPServerStoppedEvent> m_stoppedListeners;
};
