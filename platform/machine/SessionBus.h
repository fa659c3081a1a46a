#pragma once

#include <string>

namespace vmac {

// The session's message bus as the session's programs find it:
// DBUS_SESSION_BUS_ADDRESS, else the bus socket of the user's runtime
// folder ($XDG_RUNTIME_DIR/bus). An entry of the address list that asks for
// a bus to be started ("autolaunch:") is left out, and the others are used
// in their order; a list of nothing else is refused, and so is a session
// with no bus at all: GIO would then start one of its own (dbus-launch and
// a dbus-daemon through the X display), which would outlive the host and
// serve nobody. Every desktop that reaches the session's bus asks here.
//
// Any thread: it reads the environment and the file system only.
struct SessionBus {
    enum class Found {
        // The variable names it.
        Named,
        // The runtime folder holds it.
        InRuntimeFolder,
        // Neither.
        Missing,
        // The variable asks for one to be started.
        StartsOne,
    };

    Found found = Found::Missing;
    // For Named and InRuntimeFolder: an address list GDBus can use.
    std::string address;
    // Otherwise why there is none, in plain words.
    std::string reason;

    bool usable() const { return found == Found::Named || found == Found::InRuntimeFolder; }

    static SessionBus find();
};

} // namespace vmac
