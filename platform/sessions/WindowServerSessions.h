#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/thread/NSelector.h"
#include "platform/machine/Machine.h"

class NArray;
class NDictionary;

namespace vmac {

// Keys of a session description, spelt as the window server spells them (the
// long user name's key has a single S).
constexpr char kSessionIDKey[] = "kCGSSessionIDKey";
constexpr char kSessionUserIDKey[] = "kCGSSessionUserIDKey";
constexpr char kSessionUserNameKey[] = "kCGSSessionUserNameKey";
constexpr char kSessionLongUserNameKey[] = "kCGSessionLongUserNameKey";
constexpr char kSessionOnConsoleKey[] = "kCGSSessionOnConsoleKey";
constexpr char kSessionLoggingOutKey[] = "kCGSSessionIsLoggingOutKey";

// The notify(3) names the window server posts: the console moved to another
// session; a session was added, removed or its user is logging out.
constexpr char kConsoleSessionChangedNotifyName[] = "com.apple.coregraphics.GUIConsoleSessionChanged";
constexpr char kSessionUserChangedNotifyName[] = "com.apple.coregraphics.GUISessionUserChanged";

// The distributed notification that asks the lock screen to quit.
constexpr char kStopLockScreenNotification[] = "com.apple.remotedesktop.stopLockScreen";

// Errors of the session calls, numbered like the window server's.
enum : int32_t {
    kSessionErrorNone = 0,
    kSessionErrorFailure = 1000,
    kSessionErrorIllegalArgument = 1001,
};

// notify(3) status codes.
enum : uint32_t {
    kNotifyStatusOK = 0,
    kNotifyStatusInvalidName = 1,
    kNotifyStatusInvalidToken = 2,
};

// One login session as the window server describes it.
struct SessionInfo {
    int32_t id = 0;   // 0: the window server picks the next free id
    int32_t uid = 0;
    std::string userName;
    std::string longUserName; // empty: none
    bool onConsole = false;
    bool loggingOut = false;
    // A lock-screen session: its program's process (0: an ordinary session).
    pid_t lockScreenProcess = 0;
};

// The window server's graphical login sessions (one per logged-in user, plus
// the login window's), the one on the console, the calling process's own,
// login from a serialised user record checked against the directory, and the
// notify(3) names it posts when they change.
//
// Section "sessions":
//   { "list": [ { "id": n (>0), "uid", "user", "longUser", "onConsole",
//       "loggingOut" } ], "current": id,
//     "lockScreen": { "showsAfter": seconds, "ignoresStop": bool } }
// Without "list" the machine has one session (id 256) of "user" (uid 501,
// "User") on the console, which is also the current one. "current" names the
// session this process runs in; without it, the first listed one; null: none.
//
// A lock-screen session (createLockScreenSession) runs its program as a
// process of the machine's process table; the session, owned by root (uid
// 0), is listed and holds the console while that process runs. The program
// shows up "showsAfter" seconds of the machine's clock after the call
// (default 0) and quits when kStopLockScreenNotification is posted, unless
// it "ignoresStop". When it has quit the session goes and the console
// returns to the session that had it.
//
// notify(3): handlers registered for a name run on the main thread (through
// its run loop) on a later turn after a post; a handler whose token was
// cancelled before its turn is not called.
//
// Any thread may call; one mutex guards the state and is never held while a
// handler runs.
//
// Fault points: "sessions.list" (no session list), "sessions.create" (login
// fails with kSessionErrorFailure).
class WindowServerSessions : public Service {
    N_CLASS_NAMED(WindowServerSessions, "vmac::WindowServerSessions", Service)
public:
    static constexpr char kSectionName[] = "sessions";
    static constexpr size_t kMostSessions = 256;
    static constexpr int32_t kFirstSessionID = 256;
    // The longest serialised user record a login takes.
    static constexpr uint64_t kMostUserRecordBytes = 1 << 20;

    WindowServerSessions();
    ~WindowServerSessions() override;

    static void current(NSmartPtr<WindowServerSessions>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // A new array with one new description dictionary per session, in the
    // window server's order; null when the list cannot be read.
    void copySessionList(NSmartPtr<NArray>& out);
    // The description of the calling process's session, or null.
    void copyCurrentSessionDictionary(NSmartPtr<NDictionary>& out);
    // Logs a user in from a serialised user record: a binary property list
    // of the user's directory record with "username" and "UserPasswordKey"
    // added. The password must verify against the directory. The new session
    // takes the console; a user who already has a session gets that one
    // back on the console instead of a second. 0 with the session id, or
    // kSessionErrorIllegalArgument (no record, a malformed one, more than
    // kMostUserRecordBytes) or kSessionErrorFailure (unknown user, wrong
    // password, the directory failing, no room). The password is never
    // logged.
    int32_t createLoginSession(const void* bytes, uint64_t length, int32_t* outSessionID);
    // Starts `program` (its short name is the file name) with `arguments`
    // in a new root session over the console; answers the session's id, or
    // 0 when the program is not absolute or there is no room. The program
    // and its arguments are kept for tests (lastLockScreenLaunch).
    int32_t createLockScreenSession(const char* program, const std::vector<std::string>& arguments,
        uint32_t options);
    // The program and arguments of the last lock-screen session.
    std::vector<std::string> lastLockScreenLaunch();

    // notify(3).
    uint32_t notifyRegisterDispatch(const char* name, NSmartPtr<NSelector> handler, int32_t* outToken);
    uint32_t notifyCancel(int32_t token);
    // Queues one call of every handler registered for `name`.
    void notifyPost(const char* name);
    size_t notifyRegistrationCount();

    // What a person or the system does, for tests. Each posts what the
    // window server posts for it and answers false for an unknown id.
    // Adds a session (its id 0: the next free id); answers its id, or 0
    // when the id is taken or there is no room. A session on the console
    // takes the console from the others.
    int32_t addSession(const SessionInfo& session);
    bool removeSession(int32_t id);
    // The session's user begins logging out (the session stays listed
    // until removed).
    bool logOutSession(int32_t id);
    // Moves the console to the session (0: to no session).
    bool switchConsole(int32_t id);
    // The calling process's session (0: none).
    void setCurrentSessionForTesting(int32_t id);
    size_t sessionCount();

private:
    struct Registration {
        int32_t token;
        std::string name;
        NSmartPtr<NSelector> handler;
    };

    NResult readSession(ScenarioSection& reader, SessionInfo& out);
    static void describe(const SessionInfo& session, NSmartPtr<NDictionary>& out);
    SessionInfo* findLocked(int32_t id);
    int32_t nextIDLocked();
    // Gives the console to `id` alone (0: to none).
    void moveConsoleLocked(int32_t id);
    void deliver(int32_t token);
    // The sessions as listed now: lock-screen sessions whose program has
    // not shown up yet are left out and one showing takes the console.
    // Lock-screen sessions whose program quit are dropped; answers whether
    // one was.
    bool visibleSessionsLocked(std::vector<SessionInfo>& out);
    void postDroppedLockScreen(bool dropped);

    NMutexInlineRec m_mutex;
    double m_lockScreenDelay = 0;
    bool m_lockScreenIgnoresStop = false;
    std::vector<std::string> m_lastLockScreenLaunch;
    std::vector<SessionInfo> m_sessions;
    int32_t m_currentSession = 0;
    std::vector<Registration> m_registrations;
    int32_t m_nextToken = 1;
};

} // namespace vmac
