#pragma once

#include <cstdint>

#include "ZuShared/mac/NSystemSessionsManager.h"
#include "ZuShared/object/NMutex.h"

class NArray;
class NSystemSessionMac;

// The window server's login sessions for the rest of the system: the last
// list read, the session on the console and the last console session seen
// while tracking. Registered as the implementation of
// "NSystemSessionsManager" (the process shares one through the class
// factory).
//
// While tracking, the list is refreshed when the window server posts that
// the console session or a session's user changed (on the main thread);
// while not tracking, each cached query refreshes first. Queries and login
// may come from any thread: one recursive mutex guards the list, the console
// sessions and the flag. Notifications are posted to the main thread
// asynchronously, so no observer runs under the mutex.
class NSystemSessionsManagerMac : public NSystemSessionsManager {
    N_CLASS(NSystemSessionsManagerMac, NSystemSessionsManager)
public:
    NSystemSessionsManagerMac();
    ~NSystemSessionsManagerMac() override;

    void startTracking() override;
    void stopTracking() override;
    // Logs the local user in with the password: the user's directory record
    // with "username" and "UserPasswordKey" added, as a binary property
    // list, goes to the window server. `domain` is ignored. The new session
    // appears in the list through the window server's notifications.
    NResult createLoginSession(NString* user, NString* domain, NString* password,
        NSmartPtr<NString>& outIdentifier) override;
    void copySessionWithIdentifier(NString* identifier, NSmartPtr<NSystemSession>& out) override;
    // Read from the window server each time; the cache is not touched.
    void copyCurrentSession(NSmartPtr<NSystemSession>& out) override;
    void copySessions(NSmartPtr<NArray>& out) override;
    void copyUserSessions(NSmartPtr<NMutableArray>& out) override;
    void copyConsoleSession(NSmartPtr<NSystemSession>& out) override;
    // From a fresh list; the cache is neither used nor changed.
    bool isSessionLoggingOut(NString* identifier) override;

    // The distinct user names of the sessions of `sessions`.
    static void copyUserNames(NArray* sessions, NSmartPtr<NArray>& out);

    bool isTracking();
    // The last console session seen while tracking, or null.
    void copyLastValidConsoleSession(NSmartPtr<NSystemSessionMac>& out);

private:
    // Reads the window server's list and posts what changed.
    void updateSessions();
    void refreshUnlessTracking();
    void consoleSessionChanged();
    void sessionUserChanged();

    NMutexInlineRec m_mutex;
    NSmartPtr<NArray> m_sessions;
    NSmartPtr<NSystemSessionMac> m_consoleSession;
    NSmartPtr<NSystemSessionMac> m_lastValidConsoleSession;
    bool m_tracking = false;
    int32_t m_consoleChangedToken = -1;
    int32_t m_userChangedToken = -1;
};
