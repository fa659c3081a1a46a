#include "ZuShared/thread/NThreadPosix.h"

#include <sched.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/system/OpenSSLCalls.h"

#define kModule "ThreadPosix"

// What start() hands to the new thread: the thread and its body, both
// retained before the thread exists, so that a creator that lets go of the
// thread right after start() cannot pull it away from under the new thread.
struct NThreadPosix::Launch {
    NThreadPosix* thread;
    NSelector* body;
    bool registered;
};

NThreadPosix::NThreadPosix(const char* name, bool registered)
    : NThread(name)
    , m_registered(registered)
{
}

NThreadPosix::~NThreadPosix()
{
    // The entry keeps the thread alive until it has detached, so a started
    // thread normally is joined or detached by now.
    if (m_started && !m_joinedOrDetached) {
        m_joinedOrDetached = true;
        if (pthread_equal(pthread_self(), m_handle))
            pthread_detach(m_handle);
        else
            pthread_join(m_handle, nullptr);
    }
    NReleaseObject(m_body);
}

void NThreadPosix::osThreadName(const char* name, char (&out)[16])
{
    size_t length = name ? std::strlen(name) : 0;
    if (length > 15) {
        length = 15;
        while (length > 0 && (uint8_t(name[length]) & 0xC0) == 0x80)
            --length; // the byte after the cut continues a sequence: drop its start too
    }
    if (length)
        std::memcpy(out, name, length);
    out[length] = 0;
}

void NThreadPosix::target(NSmartPtr<NSelector>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_body;
}

void NThreadPosix::setTarget(NSmartPtr<NSelector> body)
{
    NMutexLocker locker(m_mutex);
    NSelector* old = m_body;
    m_body = body.leak();
    NReleaseObject(old);
}

void NThreadPosix::setName(const char* name)
{
    char osName[16];
    osThreadName(name, osName);
    pthread_setname_np(pthread_self(), osName);
}

void NThreadPosix::start()
{
    Launch* launch;
    bool registered;
    {
        NMutexLocker locker(m_mutex);
        if (m_started || m_starting)
            return;
        m_starting = true;
        registered = m_registered;
        launch = new Launch { this, m_body, registered };
        retain();
        NRetainObject(m_body);
        // The body's target lives until the body has returned.
        if (registered && m_body)
            m_body->retainTarget();
    }
    // The factory is called without this thread's lock: its termination
    // takes its own lock first and then cancels threads, which takes ours.
    if (registered)
        NClassFactory::registerThread(this);

    NMutexLocker locker(m_mutex);
    int error = pthread_create(&m_handle, nullptr, &NThreadPosix::threadEntry, launch);
    m_starting = false;
    if (!error) {
        m_started = true;
        if (m_priority != 1) {
            NResult result = applyPriority(m_priority);
            (void)result; // a refusal is logged
        }
        return;
    }
    NLog(kModule, this, 3, "failed to create thread with reason %s", strerror(error));
    locker.unlock();
    // Undo what the thread would have undone, so that the factory never waits
    // for a thread that does not run; a later start() may try again.
    if (registered) {
        if (launch->body)
            launch->body->releaseTarget();
        NClassFactory::unregisterThread(this);
    }
    NReleaseObject(launch->body);
    delete launch;
    release();
}

void* NThreadPosix::threadEntry(void* argument)
{
    Launch launch = *static_cast<Launch*>(argument);
    delete static_cast<Launch*>(argument);
    NThreadPosix* thread = launch.thread;

    t_current = thread;
    char osName[16];
    osThreadName(thread->name(), osName);
    pthread_setname_np(pthread_self(), osName);

    NInvokeInAutoreleasePool(launch.body);

    if (launch.registered && launch.body)
        launch.body->releaseTarget();
    // The thread's crypto library state (its error queue among it) goes
    // before the thread counts as finished: left to the key destructors that
    // run after this function, it could outlive a join() and be seen as a
    // leak when the process ends at that moment. A thread that called it
    // saw it loaded; while it is not, there is nothing to free (and no
    // reason to load it).
    if (vmac::OpenSSLLoaded())
        OPENSSL_thread_stop();
    thread->setFinished();
    thread->detachUnlessJoined();
    if (launch.registered)
        NClassFactory::unregisterThread(thread);
    t_current = nullptr;
    NReleaseObject(launch.body);
    thread->release();
    return nullptr;
}

void NThreadPosix::detachUnlessJoined()
{
    NMutexLocker locker(m_mutex);
    if (m_joinedOrDetached)
        return;
    m_joinedOrDetached = true;
    pthread_detach(m_handle);
}

void NThreadPosix::join()
{
    pthread_t handle;
    {
        NMutexLocker locker(m_mutex);
        bool started = m_started;
        bool joined = m_joinedOrDetached;
        if (!started || joined) {
            locker.unlock();
            NLog(kModule, this, 3, "skipping join %d created %d joined", int(started), int(joined));
            return;
        }
        m_joinedOrDetached = true;
        handle = m_handle;
        m_joinedBy = pthread_self();
    }
    int error = pthread_join(handle, nullptr);
    if (error) {
        NLog(kModule, this, 3, "join %x error %d", unsigned(uintptr_t(handle)), error);
        if (error == EDEADLK) {
            // Joined from its own body: nothing was joined, so the thread
            // must still detach itself when the body returns.
            NMutexLocker locker(m_mutex);
            m_joinedOrDetached = false;
        }
    }
}

NResult NThreadPosix::setPriority(int32_t priority)
{
    NMutexLocker locker(m_mutex);
    m_priority = priority;
    // A finished thread's handle may already be gone; there is nothing left
    // to apply the priority to.
    if (!m_started || m_finished)
        return NResult { kNResultOK };
    return applyPriority(priority);
}

NResult NThreadPosix::applyPriority(int32_t priority)
{
    int policy = SCHED_OTHER;
    sched_param parameters {};
    if (priority == 0) {
        policy = SCHED_RR;
        parameters.sched_priority = sched_get_priority_max(SCHED_RR);
    }
    int error = pthread_setschedparam(m_handle, policy, &parameters);
    if (error) {
        NLog(kModule, this, 3, "NThread::setPriority %d error %d", priority, error);
        return NResult { kNResultFail };
    }
    return NResult { kNResultOK };
}
