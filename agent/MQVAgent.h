#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/NSelector.h"

class MQVAgent;
class NArray;
class NData;
class NDictionary;
class NString;
class NURL;
class QVAgentSettings;

// What state() answers: the gateway client's connection states 0 to 7
// while started with one, and the agent's own states.
enum QVAgentState : int32_t {
    kQVAgentStateNoConnection = 0,
    kQVAgentStateConnecting = 1,
    kQVAgentStateConnected = 2,
    kQVAgentStateUpgradeRequired = 3,
    kQVAgentStateServerError = 4,
    kQVAgentStateSSLError = 5,
    kQVAgentStateProxyError = 6,
    kQVAgentStateSessionExpired = 7,
    kQVAgentStateStopped = 10,
    kQVAgentStateNoDaemon = 11,
    kQVAgentStateDirectOnly = 12,
};

// The chat side of the agent, as the windows see it.
class MQVChatDelegate : public MObject {
    N_INTERFACE(MQVChatDelegate, MObject)
public:
    virtual bool isChatAvailable() = 0;
    virtual bool isChatOnline() = 0;
    virtual bool isChatEnabled() = 0;
    virtual void copyChatInfo(NSmartPtr<NObject>& out) = 0;
    virtual int32_t sendChatMessages(NDictionary* messages) = 0;

    NSelectorList<void(NObject*)> chatStatusChanged;
    NSelectorList<void(NDictionary*)> chatMessagesReceived;
};

// Callbacks with the agent; with (agent, action); with (agent, result).
using QVAgentListeners = NSelectorList<void(MQVAgent*)>;
using QVAgentActionListeners = NSelectorList<void(MQVAgent*, NDictionary*)>;
using QVAgentResultListeners = NSelectorList<void(MQVAgent*, int32_t)>;
// (context, result) of the checks the settings windows run.
using QVAgentCheckListeners = NSelectorList<void(NObject*, int32_t)>;
// (request token, HTTP status, content type, body).
using QVAgentManagementReplyListeners = NSelectorList<void(NString*, int32_t, NString*, NData*)>;

// The running agent as the windows and the application delegate see it.
// Every operation and every list runs on the main thread.
class MQVAgent : public MQVChatDelegate {
    N_INTERFACE(MQVAgent, MQVChatDelegate)
public:
    virtual bool isProxy() = 0;
    virtual void notifyChanged() = 0;
    virtual void shutdown() = 0;
    virtual int32_t state() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void applySettings(QVAgentSettings* settings) = 0;
    virtual void refresh() = 0;
    virtual void setLocations(int32_t status, NArray* locations) = 0;
    virtual void crashForTesting() = 0;
    virtual int32_t sendTaskResults(NDictionary* results) = 0;
    virtual void renameMachine(NString* name) = 0;
    virtual void changeComputerId() = 0;
    virtual void sessionAction(NString* sessionId, NString* action, NObject* argument) = 0;
    virtual bool isStarted() = 0;
    virtual void copyComputerId(NSmartPtr<NString>& out) = 0;
    virtual void copyMachineName(NSmartPtr<NString>& out) = 0;
    virtual void copySettings(NSmartPtr<QVAgentSettings>& out) = 0;
    virtual void copyProductId(NSmartPtr<NString>& out) = 0;
    virtual void copyVersion(NSmartPtr<NString>& out) = 0;
    virtual void copyServices(NSmartPtr<NArray>& out) = 0;
    virtual void copyRemoteClients(NSmartPtr<NArray>& out) = 0;
    virtual void copyListenAddresses(NSmartPtr<NArray>& out) = 0;
    virtual void checkConnectivity(NURL* gatewayURL, NObject* context) = 0;
    virtual void checkSystemAccount(NString* user, NString* password, NObject* context) = 0;
    virtual void checkSettingsPassword(NString* password, NObject* context) = 0;
    virtual NResult launchGuiAgent(NObject* session, NObject* params) = 0;
    virtual int32_t tunnelConnect(NDictionary* action) = 0;
    virtual void stopForQuickConnect() = 0;

    QVAgentListeners agentChanged;
    QVAgentListeners stateChanged;
    QVAgentListeners servicesChanged;
    QVAgentActionListeners sessionAgentWanted;
    QVAgentListeners locationWanted;
    QVAgentListeners extraNotification;
    QVAgentResultListeners agentFailed;
    QVAgentCheckListeners connectivityChecked;
    QVAgentCheckListeners systemAccountChecked;
    QVAgentCheckListeners settingsPasswordChecked;
    QVAgentManagementReplyListeners managementReply;
};
