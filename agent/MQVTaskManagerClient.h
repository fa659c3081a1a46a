#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class MQVTaskManagerClient;
class NDictionary;
class NString;
class NURL;

// (client, task): a task for the agent, in the form of the gateway's "task"
// actions.
using QVTaskManagerClientTasks = NSelectorList<void(NSmartPtr<MQVTaskManagerClient>, NSmartPtr<NDictionary>)>;
// (client, code): the client's work with the gateway failed; -604 means the
// agent must be authorised again.
using QVTaskManagerClientFailures = NSelectorList<void(NSmartPtr<MQVTaskManagerClient>, int32_t)>;

// A client of the gateway's task manager, which hands the agent tasks beside
// the action poll. The agent looks one up in the class factory each time the
// gateway connects and binds to it; nothing in this system registers one.
// Its lists may fire on any thread; the agent's callbacks on them are
// delivered to the main thread, where every operation is called.
class MQVTaskManagerClient : public MObject {
    N_INTERFACE(MQVTaskManagerClient, MObject)
public:
    virtual QVTaskManagerClientTasks& taskListeners() = 0;
    virtual QVTaskManagerClientFailures& failureListeners() = 0;
    // Where and as whom the gateway is reached: its address, the session of
    // the agent's registration and the bearer token (each may be null).
    virtual void setRouteInfo(NURL* gatewayURL, NString* sessionId, NString* token) = 0;
    // Ends the client's work; its lists stay quiet afterwards.
    virtual void stop() = 0;
};
