#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NMutableArray;
class NString;
class NSystemSession;

// Posted (no object, no user info) when the list of login sessions changed.
constexpr char kNSystemSessionsChangedNotification[] = "kNSystemSessionsChangedNotification";
// Posted (no object) when the console passed to another user; its user info
// holds the previous console session under kNConsoleSessionLastValid and the
// new one under kNConsoleSessionCurrent.
constexpr char kNConsoleSessionChangedNotification[] = "kNConsoleSessionChangedNotification";
constexpr char kNConsoleSessionLastValid[] = "kNConsoleSessionLastValid";
constexpr char kNConsoleSessionCurrent[] = "kNConsoleSessionCurrent";

// The process-wide tracker of the machine's login sessions (the class
// factory's shared instance of "NSystemSessionsManager"): the current list,
// the session on the console, the calling process's own session, and login
// of a local user into a new session.
//
// Every operation may be called from any thread; the notifications above
// are delivered on the main thread.
class NSystemSessionsManager : public NObject {
    N_CLASS(NSystemSessionsManager, NObject)
public:
    ~NSystemSessionsManager() override;

    // The shared instance, retained (null when none is registered).
    static void sharedInstance(NSmartPtr<NSystemSessionsManager>& out);

    virtual void startTracking() = 0;
    virtual void stopTracking() = 0;
    // 0 with the new session's identifier in `outIdentifier`, or -1 (and
    // `outIdentifier` untouched).
    virtual NResult createLoginSession(NString* user, NString* domain, NString* password,
        NSmartPtr<NString>& outIdentifier)
        = 0;
    virtual void copySessionWithIdentifier(NString* identifier, NSmartPtr<NSystemSession>& out) = 0;
    // The session the calling process runs in.
    virtual void copyCurrentSession(NSmartPtr<NSystemSession>& out) = 0;
    // The list of NSystemSession, or null.
    virtual void copySessions(NSmartPtr<NArray>& out) = 0;
    // The sessions whose user is not "root", in a new array.
    virtual void copyUserSessions(NSmartPtr<NMutableArray>& out) = 0;
    virtual void copyConsoleSession(NSmartPtr<NSystemSession>& out) = 0;
    virtual bool isSessionLoggingOut(NString* identifier) = 0;
};
