#include "ZuShared/net/NServerSocket.h"

#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/thread/NRunLoop.h"

#define kModule "NServerSocket"

NServerSocket::NServerSocket() = default;

NServerSocket::~NServerSocket() = default;

void NServerSocket::createBound(NSocketEndpoint* endpoint, bool reuseAddress, NSmartPtr<NServerSocket>& out)
{
    out = nullptr;
    NSocketAddress* address = endpoint ? endpoint->addressNoRetain() : nullptr;
    if (!address)
        return;
    NSmartPtr<NSocketPosix> socket;
    NSocketPosix::createWithType(address->type(), kNSocketKindTCP, reuseAddress, socket);
    if (!socket || socket->bind(endpoint).m_code != 0)
        return;
    out = socket.get();
}

NResult NServerSocket::acceptWithTimeout(double seconds, NSmartPtr<NSocket>& out)
{
    out = nullptr;
    bool unlimited = !(seconds >= 0);
    int64_t deadline = unlimited ? 0 : NTime::now() + int64_t(seconds * 1e6);
    for (;;) {
        double remaining = unlimited ? -1 : double(deadline - NTime::now()) / 1e6;
        if (!unlimited && remaining < 0)
            remaining = 0;
        NResult result = pollReadWithTimeout(remaining);
        if (result.m_code == kNResultSocketEmpty)
            return NResult { kNResultTimeout };
        if (result.m_code != 0)
            return result;
        result = accept(out);
        // A connection that went away between the wake-up and the accept is
        // no reason to stop waiting while time remains.
        if (result.m_code != kNResultSocketEmpty)
            return result;
        if (!unlimited && NTime::now() >= deadline)
            return NResult { kNResultTimeout };
    }
}

NResult NServerSocket::asyncAccept(NRunLoop* runLoop, NSmartPtr<NServerSocketAcceptCallback> callback, const char* sourceName)
{
    if (!runLoop || !callback)
        return NResult { kNResultInvalidArguments };
    NMutexLocker locker(m_mutex);
    if (m_acceptArmed)
        return NResult { kNResultOK };
    // Added with the lock held, so that a cancel cannot slip between arming
    // and registering and leave a registration nobody removes.
    NResult added = runLoop->addSource(runLoopSource(), NRunLoopSourceCallback::create(this, &NServerSocket::acceptReady),
        kNPollEventRead, sourceName ? sourceName : "serversocket accept");
    if (added.m_code != 0) {
        NLog(kModule, this, 3, "serversocket accept could not be watched (%d)", added.m_code);
        return added;
    }
    m_acceptArmed = true;
    m_acceptCallback = callback;
    m_acceptRunLoop = runLoop;
    return NResult { kNResultOK };
}

void NServerSocket::acceptReady(MRunLoopSource* source, uint32_t events)
{
    NMutexLocker locker(m_mutex);
    if (!m_acceptArmed)
        return; // cancelled while the loop was on its way here
    NResult result { kNResultOK };
    NSmartPtr<NSocket> accepted;
    if (events & kNPollEventError) {
        result = NResult { kNResultFail };
    } else if (events & kNPollEventEnd) {
        result = NResult { kNResultEOF };
    } else {
        result = accept(accepted);
        // The connection was reset or taken before we came: nothing to report,
        // and the registration stays for the next one.
        if (result.m_code == kNResultSocketEmpty)
            return;
    }
    m_acceptArmed = false;
    NSmartPtr<NRunLoop> runLoop = std::move(m_acceptRunLoop);
    NSmartPtr<NServerSocketAcceptCallback> callback = std::move(m_acceptCallback);
    if (runLoop)
        (void)runLoop->removeSource(runLoopSource(), kNPollEventRead);
    locker.unlock();
    if (!callback)
        return;
    callback->retainTarget();
    callback->invoke(this, result, accepted);
    callback->releaseTarget();
}

void NServerSocket::cancelAsyncAccept()
{
    dropAsyncAccept();
}

void NServerSocket::dropAsyncAccept()
{
    NMutexLocker locker(m_mutex);
    m_acceptArmed = false;
    m_acceptCallback = nullptr;
    NSmartPtr<NRunLoop> runLoop = std::move(m_acceptRunLoop);
    if (runLoop)
        (void)runLoop->removeSource(runLoopSource(), kNPollEventRead);
}
