// The screen lock a viewer asks for (the curtain): the protocol server posts
// "lockScreen" or "unlockScreen", the agent server locks or unlocks the
// console with the system's screen locker and answers with the curtain
// status. At most one protocol server owns the lock; only it can release it,
// and the end of its session releases it.
#include "agent/QVAgentServer.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/mac/NScreenLocker.h"
#include "ZuShared/mac/NSystemSession.h"
#include "ZuShared/mac/NSystemSessionsManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "platform/display/WindowServer.h"
#include "protocol/QVPServer.h"

#define kModule "QVAgentServer"

namespace {

// An application holds the main display for itself: a lock screen could
// not show over it.
constexpr int32_t kScreenLockDisplayCaptured = -10125;

void screenLockRequestOf(NNotification* notification, NSmartPtr<NString>& message, NSmartPtr<QVPServer>& server)
{
    NSmartPtr<NDictionary> info;
    if (notification)
        notification->userInfo(info);
    if (!info)
        return;
    info->getString(NSTR("message"), message);
    NSmartPtr<NObject> sender;
    info->objectForKey(NSTR("qvpserver"), sender);
    server = NCast<QVPServer>(sender.get());
}

} // namespace

int32_t QVAgentServer::lockScreen(NString* message, bool& locked, bool& lockedHere)
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 3, "locking screen.");
    NSmartPtr<NScreenLocker> screenLocker;
    NScreenLocker::sharedInstance(screenLocker);
    if (!screenLocker) {
        NLog(kModule, nullptr, 1, "no screen locker");
        return kNResultNotImplemented;
    }
    if (screenLocker->isLocked()) {
        NLog(kModule, nullptr, 3, "locker already active.");
        locked = true;
        return 0;
    }
    NSmartPtr<vmac::WindowServer> windowServer;
    vmac::WindowServer::current(windowServer);
    uint32_t mainDisplay = windowServer ? windowServer->mainDisplayID() : 0;
    if (windowServer && windowServer->isCaptured(mainDisplay)) {
        NLog(kModule, nullptr, 3, "main display 0x%x is captured.", mainDisplay);
        locked = false;
        return kScreenLockDisplayCaptured;
    }
    NSmartPtr<NSystemSessionsManager> sessions;
    NSystemSessionsManager::sharedInstance(sessions);
    NSmartPtr<NSystemSession> console;
    if (sessions)
        sessions->copyConsoleSession(console);
    if (console && console->isLoginWindow()) {
        NLog(kModule, nullptr, 3, "loginwindow active.");
        return kNResultFail;
    }
    int32_t result = screenLocker->lock(message, console);
    locked = result >= 0;
    lockedHere = locked;
    return result;
}

int32_t QVAgentServer::unlockScreen()
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, nullptr, 3, "unlocking screen.");
    NSmartPtr<NScreenLocker> screenLocker;
    NScreenLocker::sharedInstance(screenLocker);
    return screenLocker ? screenLocker->unlock() : int32_t(kNResultNotImplemented);
}

void QVAgentServer::screenLockRequested(NNotification* notification)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NString> message;
    NSmartPtr<QVPServer> server;
    screenLockRequestOf(notification, message, server);
    if (!server)
        return;
    bool locked = false;
    int32_t code = 0;
    if (m_screenLockServer) {
        NLog(kModule, nullptr, 3, "screen is already locked");
        locked = true;
    } else {
        // A lock screen that was already up is reported, not owned: no
        // viewer may take it down.
        bool lockedHere = false;
        code = lockScreen(message, locked, lockedHere);
        if (code >= 0 && lockedHere)
            m_screenLockServer = server;
    }
    sendCurtainStatus(server, code, locked);
}

void QVAgentServer::screenUnlockRequested(NNotification* notification)
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<NString> message;
    NSmartPtr<QVPServer> server;
    screenLockRequestOf(notification, message, server);
    if (!server)
        return;
    bool locked = false;
    int32_t code = 0;
    if (!m_screenLockServer) {
        NLog(kModule, nullptr, 3, "screen is not locked");
    } else if (m_screenLockServer == server) {
        NLog(kModule, nullptr, 3, "unlocking");
        code = unlockScreen();
        m_screenLockServer = nullptr;
        locked = code < 0;
    } else {
        NLog(kModule, nullptr, 3, "an attempt to unlock screen from different QVP, ignoring");
        locked = true;
    }
    sendCurtainStatus(server, code, locked);
}

void QVAgentServer::sendCurtainStatus(QVPServer* server, int32_t code, bool locked)
{
    server->sendCurtainStatus(code, locked ? 1 : 0);
    if (m_curtainStatusHook)
        m_curtainStatusHook(server, code, locked);
}

void QVAgentServer::setCurtainStatusHookForTesting(CurtainStatusHook hook)
{
    NMutexLocker locker(m_mutex);
    m_curtainStatusHook = std::move(hook);
}

void QVAgentServer::screenLockServerForTesting(NSmartPtr<QVPServer>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_screenLockServer;
}
