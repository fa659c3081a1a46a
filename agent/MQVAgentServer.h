#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class MQVAgentServerDesktop;
class NArray;
class NDictionary;
class NString;
class QVAgentSettings;
class QVPServerParams;

// (sender, client dictionaries) and (sender, local listen endpoints).
using QVAgentServerClientsListeners = NSelectorList<void(NSmartPtr<MQVAgentServerDesktop>, NSmartPtr<NArray>)>;
using QVAgentServerAddressesListeners = NSelectorList<void(NSmartPtr<MQVAgentServerDesktop>, NSmartPtr<NArray>)>;

// The module through which the agent accepts viewers, made by the class
// factory under this interface name when the agent starts. Its operations
// are called on the main thread; it runs its own thread.
class MQVAgentServer : public MObject {
    N_INTERFACE(MQVAgentServer, MObject)
public:
    virtual void start() = 0;
    virtual void stop() = 0;
    // The gateway asked for a connection through these tunnels; `info` is
    // accepted and not used.
    virtual void connectionRequest(NArray* tunnels, QVPServerParams* params, NDictionary* info) = 0;
    // An action ("disconnect") on the session with this id.
    virtual void sessionAction(NString* sessionId, NString* action, NObject* argument) = 0;
};

// The agent server's desktop side: settings, services and the lists the
// agent follows. The lists fire on the server's thread.
class MQVAgentServerDesktop : public MQVAgentServer {
    N_INTERFACE(MQVAgentServerDesktop, MQVAgentServer)
public:
    virtual void updateSessionAgents(NDictionary* agents) = 0;
    virtual int32_t listenWebSocket(int32_t port) = 0;
    // Keeps a copy of the settings.
    virtual void setSettings(QVAgentSettings* settings, bool quickConnect) = 0;
    virtual void setServices(NArray* services) = 0;

    QVAgentServerClientsListeners remoteClientsChanged;
    QVAgentServerAddressesListeners localListenAddressesChanged;
};
