#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/mac/NScreenLocker.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/thread/MCancellable.h"

class NThread;

// The screen locker of the Mac: starts the system's lock-screen program in a
// session of its own over the console, and asks it to quit to unlock.
// Registered under "NScreenLocker"; cancelled by the class factory's
// termination.
//
// One request slot: a newer lock or unlock replaces one that has not started.
// The "ScreenLocker" thread does the slow work and never holds the mutex while
// it sleeps or waits, so lock(), unlock() and the queries run meanwhile.
// isLocked() takes no lock.
class NScreenLockerMacSS : public NScreenLocker, public MCancellable {
    N_CLASS(NScreenLockerMacSS, NScreenLocker, MCancellable)
public:
    static constexpr char kLockScreenProgram[]
        = "/System/Library/CoreServices/RemoteManagement/AppleVNCServer.bundle/Contents/Support/LockScreen.app/"
          "Contents/MacOS/LockScreen";
    static constexpr char kLockScreenProcessName[] = "LockScreen";
    static constexpr char kStopLockScreenNotification[] = "com.apple.remotedesktop.stopLockScreen";
    // How long the lock screen may take to appear and to go.
    static constexpr double kLockWaitSeconds = 10;
    static constexpr double kUnlockWaitSeconds = 5;
    static constexpr double kPollSeconds = 0.5;

    enum Request : int32_t {
        kRequestNone = 0,
        kRequestLock = 1,
        kRequestUnlock = 2,
    };

    NScreenLockerMacSS();
    ~NScreenLockerMacSS() override;

    int32_t lock(NString* message, NSystemSession* session) override;
    int32_t unlock() override;
    bool isLocked() override;
    void copyLockedSessionIdentifier(NSmartPtr<NString>& out) override;
    void cancel() override;

    // The arguments of the lock-screen program for a session and message:
    // "-session" <id>, then "-msgHex" and the message's UTF-8 bytes in
    // lower-case hexadecimal unless the message is empty.
    static std::vector<std::string> lockScreenArguments(uint32_t sessionID, NString* message);

    // For tests: the sleep of the worker (the machine's clock gives its
    // time); an empty function restores the real one.
    void setSleepForTesting(std::function<void(double)> sleep);
    bool hasWorkerThread();
    // The request waiting for the worker (kRequestNone once it took it).
    int32_t pendingRequest();

private:
    // With the mutex held.
    void ensureWorkerLocked();
    void workerLoop();
    void lockProcedure(NMutexLocker& locker);
    void unlockProcedure(NMutexLocker& locker);
    // Releases the mutex around the sleep.
    void sleepUnlocked(NMutexLocker& locker, double seconds);
    int32_t createLockSession(const std::vector<std::string>& arguments);

    NMutexInlineRec m_mutex;
    NSmartPtr<NCondition> m_condition;
    NSmartPtr<NString> m_lockedSessionIdentifier;
    NSmartPtr<NThread> m_thread;
    int32_t m_request = kRequestNone;
    NSmartPtr<NString> m_message;
    int32_t m_agentSessionID = 0;
    std::function<void(double)> m_sleepForTesting;
};
