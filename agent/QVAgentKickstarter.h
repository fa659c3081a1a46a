#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NString;

// Starts a session agent inside a login session: the process that serves a
// direct viewer's channels over the user-proxy link there. The agent server
// asks the class factory for the shared instance under this class's name;
// no implementation is registered in this system, so every start counts as
// failed.
class QVAgentKickstarter : public NObject {
    N_CLASS(QVAgentKickstarter, NObject)
public:
    ~QVAgentKickstarter() override;

    // Starts the agent of `role` ("remoteControl" or "task") in the session
    // with this identifier, waiting at most `seconds` (0: not at all): 0 or
    // more once started, negative on failure. The agent then appears in the
    // table of session agents.
    virtual int32_t kickstart(NString* sessionID, NString* role, double seconds) = 0;
    // Gives up a start for the session and role.
    virtual void cancel(NString* sessionID, NString* role) = 0;

protected:
    QVAgentKickstarter();
};
