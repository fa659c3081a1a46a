#pragma once

#include <cstdint>
#include <functional>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/text/NString.h"
#include "agent/MQVAgent.h"
#include "agent/MQVAgentServer.h"

class MQVTaskManagerClient;
class NBonjourPublication;
class NInputStream;
class NNotification;
class NMutableArray;
class NMutableDictionary;
class NTimer;
class QVAccessCodeGenerator;
class QVAgentServer;
class QVAgentServiceUpdater;
class QVGSConnection;
class QVGSConnectivityCheck;
class QVGSMessage;
class QVPServer;
class QVPServerAuthCredentials;
class QVATask;
class NData;
class NNumber;

// (agent server, protocol server, credentials): a viewer waits for the
// person at the Mac.
using QVAgentAskAuthListeners = NSelectorList<void(QVAgentServer*, QVPServer*, QVPServerAuthCredentials*)>;

// The running agent of the application: owns the settings copy, the gateway
// client (the process's shared QVGSConnection while cloud connections are
// on), the agent server module and the access code; turns gateway actions
// into work and reports back to the gateway.
//
// Main thread only: every operation, field and list. The agent server's
// lists are joined as deliveries to the main thread.
class QVAgent : public NObject, public MQVAgent {
    N_CLASS(QVAgent, NObject, MQVAgent)
public:
    // Seconds between two access-code checks.
    static constexpr double kAccessCodeCheckInterval = 60.0;
    // Waits of the local service discovery after a check that found a
    // service, and after one that found none.
    static constexpr double kServiceFoundPeriod = 180.0;
    static constexpr double kServiceRetryPeriod = 30.0;
    // Seconds the "agentaction" long poll is held.
    static constexpr double kActionPollTimeout = 90.0;

    QVAgent(NString* productId, NString* moduleName, NString* version, bool quickConnect, NArray* capabilities,
        NString* deviceUid, NString* deviceUidSw, NString* forcedDataCentre);
    ~QVAgent() override;

    // MQVChatDelegate
    bool isChatAvailable() override;
    bool isChatOnline() override;
    bool isChatEnabled() override { return true; }
    void copyChatInfo(NSmartPtr<NObject>& out) override { out = nullptr; }
    int32_t sendChatMessages(NDictionary* messages) override;

    // MQVAgent
    bool isProxy() override { return false; }
    void notifyChanged() override;
    void shutdown() override { stop(); }
    int32_t state() override;
    void start() override;
    void stop() override;
    void applySettings(QVAgentSettings* settings) override;
    void refresh() override { }
    void setLocations(int32_t status, NArray* locations) override;
    void crashForTesting() override;
    int32_t sendTaskResults(NDictionary* results) override;
    void renameMachine(NString* name) override;
    void changeComputerId() override;
    void sessionAction(NString* sessionId, NString* action, NObject* argument) override;
    bool isStarted() override { return m_started; }
    void copyComputerId(NSmartPtr<NString>& out) override;
    void copyMachineName(NSmartPtr<NString>& out) override { out = m_machineName; }
    void copySettings(NSmartPtr<QVAgentSettings>& out) override;
    void copyProductId(NSmartPtr<NString>& out) override { out = m_productId; }
    void copyVersion(NSmartPtr<NString>& out) override { out = m_version; }
    void copyServices(NSmartPtr<NArray>& out) override;
    void copyRemoteClients(NSmartPtr<NArray>& out) override { out = m_remoteClients; }
    void copyListenAddresses(NSmartPtr<NArray>& out) override { out = m_listenAddresses; }
    void checkConnectivity(NURL* gatewayURL, NObject* context) override;
    void checkSystemAccount(NString* user, NString* password, NObject* context) override;
    void checkSettingsPassword(NString* password, NObject* context) override;
    NResult launchGuiAgent(NObject* session, NObject* params) override;
    int32_t tunnelConnect(NDictionary* action) override;
    void stopForQuickConnect() override;

    // Hands the session-agent table to the agent server unchanged.
    void updateSessionAgents(NDictionary* agents);
    // Ends every viewer's session with `code` and `text` as the error it is
    // sent first (see QVAgentServer::terminateSessions); answers how many
    // sessions have not stopped yet, 0 without an agent server.
    uint64_t terminateSessions(int32_t code, NString* text);
    // Main thread: whether the gateway has been told of the sessions as
    // they are, true without an agent server (see
    // QVAgentServer::isGatewayUpToDate).
    bool isGatewayUpToDate();
    // The agent server while started, or null.
    void agentServerForTesting(NSmartPtr<QVAgentServer>& out);
    // Cancels every running task and forgets them.
    void cancelAllTasks();

    // Tasks: the gateway's "task" actions and the local management
    // requests. Each outcome goes back as a "task" result.
    void dispatchTask(NDictionary* task);
    // Starts the "QVATask" implementation serving the task's tag; false
    // when none is registered for it.
    bool runTask(NDictionary* task);
    void onTaskProgress(NSmartPtr<QVATask> task, NSmartPtr<NDictionary> result, bool finished);
    void handleManagementRequest(NDictionary* request);
    int32_t handleManagementResponse(NDictionary* response);
    void replySystem(NString* token, NNumber* status);
    void replyDisplayList(NString* token, NNumber* status, NArray* displays);
    void replyScreenshot(NString* token, NNumber* status, NData* image);
    void replySessionList(NString* token, NNumber* status, NArray* sessions);
    // Seconds a confirmed system request waits before it runs (1 unless a
    // test shortens it).
    void setSystemRequestDelayForTesting(double seconds) { m_systemRequestDelay = seconds; }

    // A new code of `count` characters; null when no code can be made.
    void generateAccessCode(int32_t count, NSmartPtr<NString>& out);
    // Replaces an expired or missing automatic code; true when it did.
    bool checkAccessCode();

    // The gateway actions: the long poll, its dispatch and the reports.
    void startActionPoll(bool renewTimestamp);
    void onActionReply(QVGSMessage* message, NDictionary* reply);
    void sendPendingReports();
    // Announces the agent on the local network under the machine name,
    // replacing the announcement before; nothing when the settings or the
    // gateway's state do not allow it, or no publisher is registered.
    void publishBonjour();
    // The service type and port of that announcement.
    static constexpr const char* kBonjourServiceType = "_zurovavereve._tcp.";
    static constexpr uint16_t kBonjourServicePort = 5850;

    QVAgentAskAuthListeners askAuth;
    QVAgentAskAuthListeners askElevation;
    // A request of askAuth or askElevation has ended without its own
    // dialog's answer (expired, viewer gone): its dialog closes.
    QVAgentAskAuthListeners askAuthEnded;
    QVAgentListeners settingsChanged;

    // Seconds since 2001 on the wall clock; tests set their own.
    using WallClock = std::function<double()>;
    void setWallClockForTesting(WallClock clock) { m_wallClock = std::move(clock); }
    // Replaces the repeating access-code timer: the scheduler receives the
    // check's call and its interval and runs it when the test wants.
    using TimerScheduler = std::function<void(NSmartPtr<NSelector> call, double interval)>;
    void setTimerSchedulerForTesting(TimerScheduler scheduler) { m_timerScheduler = std::move(scheduler); }
    // Codes are read from this source instead of the system's random stream.
    void setCodeSourceForTesting(NInputStream* source);
    // The gateway client in use, or null.
    void gatewayForTesting(NSmartPtr<QVGSConnection>& out) const;
    double actionTimestampForTesting() const { return m_actionTimestamp; }
    // The long poll's time-out in seconds (90 unless a test shortens it).
    void setActionPollTimeoutForTesting(double seconds) { m_actionPollTimeout = seconds; }
    // Task results go to `sink` instead of the gateway (null: the gateway
    // again).
    using TaskResultSink = std::function<void(NDictionary* result)>;
    void setTaskResultSinkForTesting(TaskResultSink sink) { m_taskResultSink = std::move(sink); }

private:
    double now() const;
    enum class StopNotice { Listeners, Silent };
    void stopAgent(StopNotice notice);
    void attachGateway();
    void detachGateway();
    void dropGatewayWork();
    void applyProxySettings(QVAgentSettings* settings);
    void gatewayURL(QVAgentSettings* settings, NSmartPtr<NURL>& out);
    void gatewayPermissions(QVAgentSettings* settings, NSmartPtr<NMutableDictionary>& out);
    void configureGateway(QVAgentSettings* settings, NString* forcedDataCentre);
    void giveForcedSettings(QVAgentSettings* settings);
    void forcedSettingsCarried(QVAgentSettings* settings, NSmartPtr<NMutableDictionary>& out);
    bool networkSettingsUnchanged(QVAgentSettings* oldSettings, QVAgentSettings* newSettings);
    void onGatewayStateChanged(QVGSConnection* connection);
    void onServicesChanged(NArray* services);
    void onServiceUpdaterChanged(NSmartPtr<QVAgentServiceUpdater> updater, NSmartPtr<NArray> services);
    void startServiceUpdater();
    void onRemoteClientsChanged(NSmartPtr<MQVAgentServerDesktop> server, NSmartPtr<NArray> clients);
    void onListenAddressesChanged(NSmartPtr<MQVAgentServerDesktop> server, NSmartPtr<NArray> addresses);
    void onAskAuthWanted(NSmartPtr<QVAgentServer> agentServer, NSmartPtr<QVPServer> server,
        NSmartPtr<QVPServerAuthCredentials> credentials);
    void onElevationWanted(NSmartPtr<QVAgentServer> agentServer, NSmartPtr<QVPServer> server,
        NSmartPtr<QVPServerAuthCredentials> credentials);
    void onAskAuthEnded(NSmartPtr<QVAgentServer> agentServer, NSmartPtr<QVPServer> server,
        NSmartPtr<QVPServerAuthCredentials> credentials);
    void onLockWorkstationWanted(NSmartPtr<QVAgentServer> agentServer, NSmartPtr<NString> systemSessionId);
    void onConnectivityChecked(int32_t state);
    void onSystemSessionsChanged(NNotification* notification);
    void readSystemSessions(NSmartPtr<NArray>& out);
    void accessCodeTimerFired(NTimer* timer);
    void accessCodeDue(uint64_t generation);
    void fireStateChanged();
    void fireSettingsChanged();

    // Gateway actions.
    void onActionTimeout(QVGSMessage* message);
    void onPongReply(QVGSMessage* message, NDictionary* reply);
    void onServicesReply(QVGSMessage* message, NDictionary* reply);
    void onLocationReply(QVGSMessage* message, NDictionary* reply);
    void onSessionsReply(QVGSMessage* message, NDictionary* reply);
    void onChatSessionsReply(QVGSMessage* message, NDictionary* reply);
    void onChatSessionsFailure(QVGSMessage* message, int32_t code);
    void onChatReply(QVGSMessage* message, NDictionary* reply);
    void onTaskReply(QVGSMessage* message, NDictionary* reply);
    void onRenameReply(QVGSMessage* message, NDictionary* reply);
    void onRenameFailure(QVGSMessage* message, int32_t code);
    void onBonjourPublished(NBonjourPublication* publication, NResult result);
    void dropBonjourPublication();
    void bindTaskManagerClient();
    void dropTaskManagerClient();
    void onTaskManagerTask(NSmartPtr<MQVTaskManagerClient> client, NSmartPtr<NDictionary> task);
    void onTaskManagerFailure(NSmartPtr<MQVTaskManagerClient> client, int32_t code);
    void sendServicesReport();
    void sendSessionsReport();
    void sendLocationReport();
    void handleUpdateACL(NDictionary* reply);
    void handleUpdateSettings(NDictionary* reply);
    void sendTaskStatus(int32_t status, NObject* action, NObject* token);
    bool taskAllowed(NString* tag);
    void taskQuestion(NDictionary* task, NSmartPtr<NDictionary>& out);
    void runSystemRequest(NSmartPtr<NDictionary> request);
    void sendPostMortem();
    void replyJSON(NString* token, const char* code, NString* key, NObject* value);
    void sendReport(NString* name, NDictionary* params, void (QVAgent::*reply)(QVGSMessage*, NDictionary*),
        NSmartPtr<QVGSMessage>& out, void (QVAgent::*failure)(QVGSMessage*, int32_t) = nullptr);

    NSmartPtr<NArray> m_capabilities;
    NSmartPtr<NString> m_productId;
    NSmartPtr<NString> m_moduleName;
    NSmartPtr<NString> m_version;
    NSmartPtr<NString> m_deviceUid;
    NSmartPtr<NString> m_deviceUidSw;
    NSmartPtr<NString> m_forcedDataCentre;
    NSmartPtr<QVAgentSettings> m_settings;
    NSmartPtr<NString> m_machineName;
    bool m_quickConnect;
    bool m_started = false;
    NSmartPtr<QVGSConnection> m_gateway;
    NSmartPtr<QVGSMessage> m_actionMessage;
    NSmartPtr<QVGSMessage> m_servicesMessage;
    NSmartPtr<QVGSMessage> m_pongMessage;
    NSmartPtr<QVGSMessage> m_locationMessage;
    NSmartPtr<QVGSMessage> m_sessionsMessage;
    NSmartPtr<QVGSMessage> m_chatSessionsMessage;
    NSmartPtr<NMutableArray> m_chatMessages;
    NSmartPtr<NMutableArray> m_taskResultMessages;
    NSmartPtr<QVGSMessage> m_renameMessage;
    NSmartPtr<NString> m_pendingMachineName;
    NSmartPtr<MQVAgentServer> m_agentServer;
    NSmartPtr<MQVAgentServerDesktop> m_agentServerDesktop;
    NSmartPtr<QVAgentServiceUpdater> m_serviceUpdater;
    NSmartPtr<NBonjourPublication> m_bonjourPublication;
    double m_actionTimestamp = 0;
    bool m_servicesPending = false;
    NSmartPtr<NArray> m_servicesReport;
    bool m_sessionsPending = false;
    NSmartPtr<NArray> m_systemSessions;
    int32_t m_locationStatus = 0;
    NSmartPtr<NArray> m_locations;
    NSmartPtr<NArray> m_remoteClients;
    NSmartPtr<NArray> m_listenAddresses;
    NSmartPtr<NMutableDictionary> m_tasks;
    NSmartPtr<NTimer> m_accessCodeTimer;
    NSmartPtr<QVAccessCodeGenerator> m_random;
    NSmartPtr<NObject> m_connectivityContext;
    NSmartPtr<QVGSConnectivityCheck> m_connectivityCheck;
    NSmartPtr<MQVTaskManagerClient> m_taskManagerClient;
    TaskResultSink m_taskResultSink;

    WallClock m_wallClock;
    TimerScheduler m_timerScheduler;
    uint64_t m_timerGeneration = 0;
    double m_actionPollTimeout = kActionPollTimeout;
    double m_systemRequestDelay = 1.0;
    NSmartPtr<NInputStream> m_codeSource;
};
