#include "ZuShared/mac/NScreenLockerMacSS.h"

#include <cstdio>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/mac/NSystemSessionMac.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NProcessLookup.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NThread.h"
#include "platform/machine/Machine.h"
#include "platform/notifications/DistributedNotifications.h"
#include "platform/sessions/WindowServerSessions.h"

#define kModule "ScreenLocker"

N_REGISTER_CLASS(NScreenLockerMacSS, NScreenLocker, 1);

namespace {

// Session creation option: the new session takes the console at once.
constexpr uint32_t kLockSessionOptions = 3;
// Enough room to tell "one or more" from "none".
constexpr size_t kLockScreenLookupCapacity = 4;

bool lockScreenProcessRuns()
{
    pid_t pids[kLockScreenLookupCapacity];
    size_t count = 0;
    int32_t found = findProcessIdsByName(NScreenLockerMacSS::kLockScreenProcessName, pids,
        kLockScreenLookupCapacity, &count, nullptr);
    return (found == 0 || found == -5) && count > 0;
}

bool rootOwnsConsole()
{
    NSmartPtr<vmac::WindowServerSessions> sessions;
    vmac::WindowServerSessions::current(sessions);
    NSmartPtr<NArray> list;
    if (sessions)
        sessions->copySessionList(list);
    for (uint64_t i = 0; list && i < list->count(); ++i) {
        auto* description = NCast<NDictionary>(list->objectAtIndexNoRetain(i));
        if (!description)
            continue;
        if (description->boolForKey(NSTR("kCGSSessionOnConsoleKey"))
            && description->int64ForKey(NSTR("kCGSSessionUserIDKey")) == 0)
            return true;
    }
    return false;
}

} // namespace

NScreenLockerMacSS::NScreenLockerMacSS()
{
    m_condition = NMakeObject<NCondition>();
}

NScreenLockerMacSS::~NScreenLockerMacSS()
{
    if (m_thread)
        NLog(kModule, this, kNLogLevelWarn, "Warning, thread not null!!");
}

std::vector<std::string> NScreenLockerMacSS::lockScreenArguments(uint32_t sessionID, NString* message)
{
    std::vector<std::string> arguments { "-session", std::to_string(sessionID) };
    const char* text = message ? message->utf8String() : nullptr;
    if (!text || !*text)
        return arguments;
    std::string hex;
    for (const char* c = text; *c; ++c) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", unsigned(static_cast<unsigned char>(*c)));
        hex += digits;
    }
    arguments.push_back("-msgHex");
    arguments.push_back(hex);
    return arguments;
}

int32_t NScreenLockerMacSS::lock(NString* message, NSystemSession* session)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelInfo, "lock screen request, session: %N.", session);
    m_lockedSessionIdentifier = nullptr;
    if (session)
        session->copyIdentifier(m_lockedSessionIdentifier);
    auto* macSession = NCast<NSystemSessionMac>(session);
    m_agentSessionID = macSession ? macSession->sessionID() : 0;
    NLog(kModule, this, kNLogLevelInfo, "agent sid: %d.", m_agentSessionID);
    m_message = message;
    ensureWorkerLocked();
    m_request = kRequestLock;
    m_condition->broadcast();
    return 0;
}

int32_t NScreenLockerMacSS::unlock()
{
    NMutexLocker locker(m_mutex);
    ensureWorkerLocked();
    m_request = kRequestUnlock;
    m_condition->broadcast();
    return 0;
}

bool NScreenLockerMacSS::isLocked()
{
    if (!lockScreenProcessRuns())
        return false;
    return rootOwnsConsole();
}

void NScreenLockerMacSS::copyLockedSessionIdentifier(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_lockedSessionIdentifier;
}

void NScreenLockerMacSS::cancel()
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, kNLogLevelDebug, "cancelling");
    if (!m_thread)
        return;
    NSmartPtr<NThread> thread = m_thread;
    thread->cancel();
    // The worker checks the flag under the mutex before every wait, so this
    // wakes it whether it waits now or is about to.
    m_condition->broadcast();
    locker.unlock();
    thread->join();
    locker.relock();
    if (m_thread == thread)
        m_thread = nullptr;
}

void NScreenLockerMacSS::setSleepForTesting(std::function<void(double)> sleep)
{
    NMutexLocker locker(m_mutex);
    m_sleepForTesting = std::move(sleep);
}

bool NScreenLockerMacSS::hasWorkerThread()
{
    NMutexLocker locker(m_mutex);
    return m_thread != nullptr;
}

int32_t NScreenLockerMacSS::pendingRequest()
{
    NMutexLocker locker(m_mutex);
    return m_request;
}

void NScreenLockerMacSS::ensureWorkerLocked()
{
    if (m_thread)
        return;
    NThread::create(NSelectorWithTarget::create(this, &NScreenLockerMacSS::workerLoop), "ScreenLocker", true,
        m_thread);
    if (m_thread)
        m_thread->start();
}

void NScreenLockerMacSS::workerLoop()
{
    NMutexLocker locker(m_mutex);
    while (!NThread::isCurrentThreadCancelled()) {
        if (m_request == kRequestUnlock) {
            m_request = kRequestNone;
            unlockProcedure(locker);
        } else if (m_request == kRequestLock) {
            m_request = kRequestNone;
            lockProcedure(locker);
        } else {
            (void)m_condition->waitWithTimeout(m_mutex, 1.0);
        }
    }
}

void NScreenLockerMacSS::sleepUnlocked(NMutexLocker& locker, double seconds)
{
    std::function<void(double)> sleep = m_sleepForTesting;
    locker.unlock();
    if (sleep)
        sleep(seconds);
    else
        NThread::sleep(seconds);
    locker.relock();
}

int32_t NScreenLockerMacSS::createLockSession(const std::vector<std::string>& arguments)
{
    NSmartPtr<NDeviceInfo> info;
    NDeviceInfo::sharedInstance(info);
    if (info && !info->isMacOS10_10OrLater()) {
        // Older systems create the session through a call this machine does
        // not offer: a missing call gives no session.
        NLog(kModule, this, kNLogLevelInfo, "lock session creation failed: %d.", -1);
        return 0;
    }
    NSmartPtr<vmac::WindowServerSessions> sessions;
    vmac::WindowServerSessions::current(sessions);
    if (!sessions)
        return 0;
    return sessions->createLockScreenSession(kLockScreenProgram, arguments, kLockSessionOptions);
}

void NScreenLockerMacSS::lockProcedure(NMutexLocker& locker)
{
    NLog(kModule, this, kNLogLevelInfo, "locking screen...");
    std::vector<std::string> arguments = lockScreenArguments(uint32_t(m_agentSessionID), m_message);
    int32_t id = createLockSession(arguments);
    NLog(kModule, this, kNLogLevelInfo, "lock session: %d.", id);
    if (id == 0) {
        NLog(kModule, this, kNLogLevelInfo, "screen lock failed");
        return;
    }
    double deadline = vmac::Machine::now() + kLockWaitSeconds;
    while (!NThread::isCurrentThreadCancelled() && !isLocked() && vmac::Machine::now() < deadline)
        sleepUnlocked(locker, kPollSeconds);
    if (isLocked())
        NLog(kModule, this, kNLogLevelInfo, "screen locked.");
    else
        NLog(kModule, this, kNLogLevelInfo, "failed to lock screen after %d seconds", int(kLockWaitSeconds));
}

void NScreenLockerMacSS::unlockProcedure(NMutexLocker& locker)
{
    NLog(kModule, this, kNLogLevelInfo, "unlocking screen...");
    NSmartPtr<vmac::DistributedNotifications> center;
    vmac::DistributedNotifications::current(center);
    double deadline = vmac::Machine::now() + kUnlockWaitSeconds;
    while (!NThread::isCurrentThreadCancelled() && isLocked() && vmac::Machine::now() < deadline) {
        if (center)
            center->post(kStopLockScreenNotification, nullptr);
        sleepUnlocked(locker, kPollSeconds);
    }
    if (!isLocked())
        NLog(kModule, this, kNLogLevelInfo, "screen unlocked.");
    else
        NLog(kModule, this, kNLogLevelInfo, "failed to unlock screen after %d seconds", int(kUnlockWaitSeconds));
}
