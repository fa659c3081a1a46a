#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NString;

// One graphical login session of the machine, as a snapshot: who is logged
// in, whether the session has the console (the physical screen, keyboard
// and mouse), whether it is the login window's, and who may use it. Its
// identifier ("cgssid_<window-server session id>") names the session
// everywhere in the system: session lists for viewers and the gateway,
// forced-session requests, the screen locker.
//
// Immutable once made; any thread.
class NSystemSession : public NObject {
    N_CLASS(NSystemSession, NObject)
public:
    ~NSystemSession() override;

    virtual void copyIdentifier(NSmartPtr<NString>& out) = 0;
    virtual void copyUserName(NSmartPtr<NString>& out) = 0;
    // The account's domain (null where accounts have none).
    virtual void copyDomain(NSmartPtr<NString>& out) = 0;
    virtual void copyLongUserName(NSmartPtr<NString>& out) = 0;
    virtual bool isOnConsole() = 0;
    virtual bool isLoginWindow() = 0;
    // "console" for the session on the console, otherwise "unknown".
    virtual void copyKind(NSmartPtr<NString>& out) = 0;
    // Whether the session may be offered to a viewer at all.
    virtual bool isSelectable() = 0;
    virtual bool isLoggingOut() = 0;
    // Whether `user` (of `domain`) may use this session; administrators too
    // when `allowAdministrators`.
    virtual bool isOwnedBy(NString* user, NString* domain, bool allowAdministrators) = 0;
    // A platform-specific integer; 0 where the platform has none.
    virtual int32_t platformFlags() = 0;
};
