#include "ZuShared/thread/NRunLoop.h"

#include <atomic>
#include <utility>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/system/NPlatformBridge.h"

NRunLoopTimerHandle::NRunLoopTimerHandle(NRunLoop* runLoop, int64_t id)
    : m_runLoop(runLoop)
    , m_id(id)
{
    NRetainObject(m_runLoop);
}

NRunLoopTimerHandle::NRunLoopTimerHandle(NRunLoopTimerHandle&& other) noexcept
    : m_runLoop(std::exchange(other.m_runLoop, nullptr))
    , m_id(std::exchange(other.m_id, -1))
{
}

NRunLoopTimerHandle& NRunLoopTimerHandle::operator=(NRunLoopTimerHandle&& other) noexcept
{
    if (this == &other)
        return *this;
    invalidate();
    NReleaseObject(std::exchange(m_runLoop, std::exchange(other.m_runLoop, nullptr)));
    m_id = std::exchange(other.m_id, -1);
    return *this;
}

NRunLoopTimerHandle::~NRunLoopTimerHandle()
{
    invalidate();
    NReleaseObject(std::exchange(m_runLoop, nullptr));
}

void NRunLoopTimerHandle::invalidate()
{
    if (m_id < 0)
        return;
    if (m_runLoop)
        m_runLoop->removeTimer(m_id);
    NReleaseObject(std::exchange(m_runLoop, nullptr));
    m_id = -1;
}

namespace {

std::atomic<NRunLoopResolveStarter> gRunLoopResolveStarter { nullptr };

} // namespace

NRunLoopResolveStarter NRunLoopSetResolveStarter(NRunLoopResolveStarter starter)
{
    return gRunLoopResolveStarter.exchange(starter);
}

NRunLoopResolveStarter NRunLoopResolveStarterInstalled()
{
    return gRunLoopResolveStarter.load();
}

NResult NRunLoop::runUntilStopped()
{
    NResult result = run(-1);
    stop();
    return result;
}

void NRunLoop::newInstance(NSmartPtr<NRunLoop>& out)
{
    NClassFactory::newInstanceOf<NRunLoop>(out);
}

void NRunLoop::sharedInstance(NSmartPtr<NRunLoop>& out)
{
    static NMutexInlineRec mutex;
    static NSmartPtr<NRunLoop> shared;
    NMutexLocker locker(mutex);
    if (!shared)
        newInstance(shared);
    out = shared;
}

void NPerformSelector(NSmartPtr<NSelector> callback, NRunLoop* runLoop, bool wait)
{
    if (runLoop)
        runLoop->performSelector(std::move(callback), wait);
    else
        NPerformOnMainThread(std::move(callback), wait);
}

void NPerformSelectorAfterDelay(NSmartPtr<NSelector> callback, NRunLoop* runLoop, double seconds)
{
    if (runLoop)
        runLoop->performSelectorAfterDelay(std::move(callback), seconds);
    else
        NPerformAfterDelay(std::move(callback), seconds);
}

void NSelectorDeliver(NSmartPtr<NSelector> call, NRunLoop* runLoop)
{
    NPerformSelector(std::move(call), runLoop, false);
}

void NSelectorRetainRunLoop(NRunLoop* runLoop)
{
    NRetainObject(runLoop);
}

void NSelectorReleaseRunLoop(NRunLoop* runLoop)
{
    NReleaseObject(runLoop);
}
