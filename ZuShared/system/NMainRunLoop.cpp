#include "ZuShared/system/NMainRunLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NLog.h"

#define kModule "NMainRunLoop"

namespace {

int64_t mainLoopNowMicroseconds()
{
    return NTime::now();
}

// Seconds to microseconds for a deadline: NaN and negative become 0, and
// huge values stop at about a hundred years instead of overflowing.
int64_t mainLoopMicroseconds(double seconds)
{
    if (!(seconds > 0))
        return 0;
    if (seconds > 3.0e9)
        return int64_t(3.0e15);
    return int64_t(seconds * 1000000.0);
}

} // namespace

// The caller of a waiting perform, blocked on its own stack until the main
// thread has run the call.
struct NMainRunLoop::Waiter {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
};

NMainRunLoop* NMainRunLoop::shared()
{
    static NMainRunLoop* const loop = NMakeObject<NMainRunLoop>().leak();
    return loop;
}

bool NMainRunLoop::isMainThread()
{
    // The main thread's kernel id is the process id; this holds from the
    // first static initialiser on, whatever order they run in.
    return gettid() == getpid();
}

NMainRunLoop::NMainRunLoop()
{
    m_wakeDescriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeDescriptor < 0)
        NLog(kModule, this, 1, "eventfd failed with code %d", NResultFromLastErrno());
}

NMainRunLoop::~NMainRunLoop()
{
    for (const Queued& item : m_queue) {
        item.call->releaseTarget();
        item.call->release();
    }
    while (!m_delayed.empty()) {
        m_delayed.top().call->releaseTarget();
        m_delayed.top().call->release();
        m_delayed.pop();
    }
    if (m_wakeDescriptor >= 0)
        close(m_wakeDescriptor);
}

void NMainRunLoop::enqueue(const Queued& item)
{
    {
        NMutexLocker locker(m_mutex);
        m_queue.push_back(item);
    }
    wake();
}

// Several wakes before the main thread drains the descriptor cost one write.
// Lock-free, so that the main thread never wakes only to wait for the waker's
// lock.
void NMainRunLoop::wake()
{
    if (m_wakeDescriptor < 0 || m_wakePending.exchange(true))
        return;
    uint64_t one = 1;
    if (write(m_wakeDescriptor, &one, sizeof one) != ssize_t(sizeof one))
        NLog(kModule, this, 1, "wake failed with code %d", NResultFromLastErrno());
}

void NMainRunLoop::perform(NSmartPtr<NSelector> call, bool wait)
{
    if (!call)
        return;
    if (wait && isMainThread()) {
        call->invoke();
        return;
    }
    call->retainTarget();
    if (!wait) {
        enqueue(Queued { call.leak(), nullptr, -1 });
        return;
    }
    Waiter waiter;
    enqueue(Queued { call.leak(), &waiter, -1 });
    std::unique_lock<std::mutex> lock(waiter.mutex);
    waiter.condition.wait(lock, [&waiter] { return waiter.done; });
}

void NMainRunLoop::performAfterDelay(NSmartPtr<NSelector> call, double seconds)
{
    if (!call)
        return;
    call->retainTarget();
    if (isMainThread()) {
        schedule(call.leak(), seconds);
        return;
    }
    if (!(seconds >= 0))
        seconds = 0;
    enqueue(Queued { call.leak(), nullptr, seconds });
}

// Takes over the call's reference and its target's.
void NMainRunLoop::schedule(NSelector* call, double seconds)
{
    NMutexLocker locker(m_mutex);
    m_delayed.push(Delayed { mainLoopNowMicroseconds() + mainLoopMicroseconds(seconds), m_nextSequence++, call });
}

// Runs a call taken from the queue or the heap and gives back the references
// taken when it was scheduled.
void NMainRunLoop::runCall(NSelector* call)
{
    call->invoke();
    call->releaseTarget();
    call->release();
}

// One turn: the calls queued when it began, then the delayed calls already
// due. Calls queued meanwhile wait for the next turn, so a call that queues
// itself again cannot keep the loop from checking its condition.
uint32_t NMainRunLoop::turn()
{
    uint32_t ran = runQueued();
    int64_t now = mainLoopNowMicroseconds();
    for (;;) {
        NSelector* call;
        {
            NMutexLocker locker(m_mutex);
            if (m_delayed.empty() || m_delayed.top().due > now)
                break;
            call = m_delayed.top().call;
            m_delayed.pop();
        }
        ++ran;
        runCall(call);
    }
    return ran;
}

uint32_t NMainRunLoop::runQueued()
{
    uint32_t ran = 0;
    size_t queued;
    {
        NMutexLocker locker(m_mutex);
        queued = m_queue.size();
    }
    for (size_t i = 0; i < queued; ++i) {
        Queued item;
        {
            NMutexLocker locker(m_mutex);
            if (m_queue.empty())
                break;
            item = m_queue.front();
            m_queue.pop_front();
        }
        ++ran;
        if (item.delay >= 0) {
            schedule(item.call, item.delay);
            continue;
        }
        runCall(item.call);
        if (item.waiter) {
            std::lock_guard<std::mutex> lock(item.waiter->mutex);
            item.waiter->done = true;
            item.waiter->condition.notify_all();
        }
    }
    return ran;
}

// Waits until work is queued, the next delayed call is due or `deadline`
// (monotonic microseconds, < 0: none) has come.
void NMainRunLoop::waitForWork(int64_t deadline)
{
    int64_t until = deadline;
    {
        NMutexLocker locker(m_mutex);
        if (!m_queue.empty())
            return;
        if (!m_delayed.empty() && (until < 0 || m_delayed.top().due < until))
            until = m_delayed.top().due;
    }
    int64_t now = mainLoopNowMicroseconds();
    if (until >= 0 && until <= now)
        return;
    pollfd wake { m_wakeDescriptor, POLLIN, 0 };
    if (until < 0) {
        ppoll(&wake, 1, nullptr, nullptr);
    } else {
        int64_t remaining = until - now;
        timespec timeout { time_t(remaining / 1000000), long(remaining % 1000000) * 1000 };
        ppoll(&wake, 1, &timeout, nullptr);
    }
    drainWake();
}

void NMainRunLoop::drainWake()
{
    // Drained, then the mark cleared: a wake between the two writes nothing,
    // but the caller takes its work on the next turn anyway. Clearing first
    // would let the drain swallow a wake that then leaves the mark set with
    // nothing to read, so every later wake would be skipped; draining only
    // when the mark was set would leave a late write unread and spin.
    uint64_t counter;
    ssize_t drained = read(m_wakeDescriptor, &counter, sizeof counter);
    (void)drained;
    m_wakePending.store(false);
}

bool NMainRunLoop::checkMainThread(const char* operation)
{
    if (isMainThread())
        return true;
    NLog(kModule, this, 1, "%s called outside the main thread", operation);
    return false;
}

void NMainRunLoop::run()
{
    if (!checkMainThread("run"))
        return;
    {
        NMutexLocker locker(m_mutex);
        ++m_runDepth;
    }
    for (;;) {
        turn();
        {
            NMutexLocker locker(m_mutex);
            if (m_stopRequested) {
                m_stopRequested = false;
                --m_runDepth;
                return;
            }
        }
        waitForWork(-1);
    }
}

void NMainRunLoop::stop()
{
    // Ends the innermost run(); a stop while nothing runs is forgotten, so it
    // cannot end a later run() early. The wake ends run()'s wait.
    {
        NMutexLocker locker(m_mutex);
        if (m_runDepth == 0)
            return;
        m_stopRequested = true;
    }
    wake();
}

void NMainRunLoop::runFor(double seconds)
{
    runUntil([] { return false; }, seconds);
}

bool NMainRunLoop::runUntil(const std::function<bool()>& condition, double timeoutSeconds)
{
    if (!checkMainThread("runUntil"))
        return condition();
    int64_t deadline = mainLoopNowMicroseconds() + mainLoopMicroseconds(timeoutSeconds);
    for (;;) {
        if (condition())
            return true;
        turn();
        if (condition())
            return true;
        int64_t now = mainLoopNowMicroseconds();
        if (now >= deadline)
            return false;
        // The condition may be made true by another thread without queueing
        // anything; looking again every 10 ms keeps the pump responsive.
        waitForWork(std::min(deadline, now + 10000));
    }
}

void NMainRunLoop::serveQueueUntil(const std::function<bool()>& condition)
{
    if (!checkMainThread("serveQueueUntil"))
        return;
    while (!condition()) {
        runQueued();
        if (condition())
            return;
        {
            NMutexLocker locker(m_mutex);
            if (!m_queue.empty())
                continue;
        }
        // Only a performed call or the 10 ms end this wait; the delayed
        // calls wait for the loop's next turn.
        pollfd wake { m_wakeDescriptor, POLLIN, 0 };
        timespec timeout { 0, 10 * 1000 * 1000 };
        ppoll(&wake, 1, &timeout, nullptr);
        drainWake();
    }
}

uint64_t NMainRunLoop::pendingCount()
{
    NMutexLocker locker(m_mutex);
    return m_queue.size() + m_delayed.size();
}
