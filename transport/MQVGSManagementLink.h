#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class MQVGSManagementLink;
class NString;
class NURL;

// Called with (link, code): negative for a failure.
using GSManagementLinkResult = NSelectorList<void(MQVGSManagementLink*, int32_t)>;

// The gateway connection's link to a local management agent, which hands
// the connection the address and the bearer token of the gateway to use.
// Main thread only: the results arrive there.
class MQVGSManagementLink : public MObject {
    N_INTERFACE(MQVGSManagementLink, MObject)
public:
    // The outcome of connect().
    virtual GSManagementLinkResult& connectResultListeners() = 0;
    // The outcome of each refresh of the agent's signing keys (-604: the
    // agent was refused).
    virtual GSManagementLinkResult& keyUpdaterResultListeners() = 0;
    // Starts connecting; the result arrives through connectResultListeners.
    virtual void connect() = 0;
    // Drops the link's state; reports nothing.
    virtual void reset() = 0;
    // The gateway address whose scheme, host and port the requests use.
    virtual void url(NSmartPtr<NURL>& out) = 0;
    virtual void token(NSmartPtr<NString>& out) = 0;
};
