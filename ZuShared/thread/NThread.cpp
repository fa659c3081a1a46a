#include "ZuShared/thread/NThread.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"
#include "ZuShared/thread/NThreadPosix.h"

thread_local NThread* NThread::t_current = nullptr;

NThread::NThread(const char* name)
{
    const char* text = name ? name : "";
    size_t length = std::strlen(text);
    m_name = static_cast<char*>(NMalloc(length + 1));
    std::memcpy(m_name, text, length + 1);
    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    m_dictionary = dictionary.leak();
}

NThread::~NThread()
{
    for (uint64_t i = 0; i < m_cancellables.count; ++i)
        NReleaseObject(m_cancellables.items[i]);
    m_cancellables.freeStorage();
    NReleaseObject(m_dictionary);
    NFree(m_name);
}

void NThread::create(NSmartPtr<NSelector> body, const char* name, bool registered, NSmartPtr<NThread>& out)
{
    NSmartPtr<NThreadPosix> thread = NMakeObject<NThreadPosix>(name, registered);
    thread->setTarget(std::move(body));
    out = thread.get();
}

void NThread::create(const char* name, bool registered, NSmartPtr<NSelector> body, NSmartPtr<NThread>& out)
{
    create(std::move(body), name, registered, out);
}

void NThread::currentThread(NSmartPtr<NThread>& out)
{
    out = t_current;
}

const char* NThread::currentThreadName()
{
    return t_current ? t_current->name() : "Main";
}

bool NThread::isCurrentThreadCancelled()
{
    return t_current && t_current->isCancelled();
}

bool NThread::isMainThread()
{
    return NMainRunLoop::isMainThread();
}

void NThread::sleep(double seconds)
{
    if (!(seconds > 0))
        return;
    double whole = std::floor(seconds);
    timespec remaining;
    remaining.tv_sec = whole > 1.0e12 ? time_t(1.0e12) : time_t(whole);
    remaining.tv_nsec = long((seconds - whole) * 1.0e9);
    if (remaining.tv_nsec > 999999999)
        remaining.tv_nsec = 999999999;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

pthread_t NThread::currentNativeThread()
{
    return pthread_self();
}

NResult NThread::setPriority(int32_t priority)
{
    return NResult { kNResultNotImplemented };
}

const char* NThread::name()
{
    NMutexLocker locker(m_mutex);
    return m_name;
}

void NThread::threadDictionary(NSmartPtr<NMutableDictionary>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_dictionary;
}

bool NThread::isCancelled()
{
    NMutexLocker locker(m_mutex);
    return m_cancelled;
}

bool NThread::isFinished()
{
    NMutexLocker locker(m_mutex);
    return m_finished;
}

void NThread::setFinished()
{
    NMutexLocker locker(m_mutex);
    m_finished = true;
}

void NThread::addCancellable(MCancellable* cancellable)
{
    if (!cancellable)
        return;
    NMutexLocker locker(m_mutex);
    NRetainObject(cancellable);
    m_cancellables.append(cancellable);
}

void NThread::removeCancellable(MCancellable* cancellable)
{
    NMutexLocker locker(m_mutex);
    for (uint64_t i = 0; i < m_cancellables.count; ++i) {
        if (m_cancellables.items[i] == cancellable) {
            m_cancellables.removeAt(i);
            NReleaseObject(cancellable);
            return;
        }
    }
}

void NThread::cancel()
{
    NGrowableArray<MCancellable*> copy;
    NSmartPtr<NRunLoop> runLoop;
    {
        NMutexLocker locker(m_mutex);
        m_cancelled = true;
        NSmartPtr<NObject> stored;
        m_dictionary->objectForKey(NSTR("--runloop--"), stored);
        runLoop = NCast<NRunLoop>(stored);
        copy = m_cancellables.copy();
        for (uint64_t i = 0; i < copy.count; ++i)
            NRetainObject(copy.items[i]);
    }
    // Called without the lock: a cancellable may call back into this thread.
    if (runLoop)
        runLoop->stop();
    for (uint64_t i = 0; i < copy.count; ++i) {
        copy.items[i]->cancel();
        NReleaseObject(copy.items[i]);
    }
    copy.freeStorage();
}
