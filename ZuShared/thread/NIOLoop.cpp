#include "ZuShared/thread/NIOLoop.h"

#include <cmath>
#include <ctime>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/MCancellable.h"

#define kModule "NIOLoop"

N_REGISTER_CLASS_CREATOR(NIOLoop, NRunLoop, 1, &NIOLoop::createForFactory);

namespace {

constexpr int64_t kIOLoopLongestWait = 60000000; // µs
constexpr int64_t kIOLoopShortWait = 10000;      // µs, while timers or polled sources exist

int64_t ioLoopNowMicroseconds()
{
    return NTime::now();
}

// Seconds to microseconds for a due time: NaN and negative become 0, huge
// values stop at about a hundred years.
int64_t ioLoopMicroseconds(double seconds)
{
    if (!(seconds > 0))
        return 0;
    if (seconds > 3.0e9)
        return int64_t(3.0e15);
    return int64_t(seconds * 1000000.0);
}

uint32_t ioLoopEvent(uint32_t event)
{
    return event == kNPollEventWrite ? kNPollEventWrite : kNPollEventRead;
}

uint32_t ioLoopOtherEvent(uint32_t event)
{
    return event == kNPollEventWrite ? kNPollEventRead : kNPollEventWrite;
}

const char* ioLoopTag(const char* tag)
{
    return tag ? tag : "<notag>";
}

} // namespace

// The completion handed to a resolver: it queues the loop's resolve handler
// on the loop's thread. It keeps the loop alive until that one delivery (so
// that a pending resolve has a loop to come back to), then lets go, so that
// a resolver kept around afterwards cannot keep the loop alive for ever.
class NIOLoop::ResolveDelivery final : public NRunLoopResolveCompletion {
public:
    explicit ResolveDelivery(NIOLoop* loop)
        : m_loop(loop)
    {
        m_loop->retain();
    }
    ~ResolveDelivery() override
    {
        if (m_holding.exchange(false))
            m_loop->release();
    }

    bool isTarget(const void* object) const override { return object == static_cast<const void*>(m_loop); }
    NObject* retainTarget() override
    {
        m_loop->retain();
        return m_loop;
    }
    void releaseTarget() override { m_loop->release(); }
    void invoke(NObject* resolver, NString* host, NArray* addresses) override
    {
        if (!m_holding.exchange(false))
            return; // delivered already
        m_loop->performSelector(NSelectorWithTarget::create(m_loop, &NIOLoop::resolveFinished, resolver, host, addresses), false);
        m_loop->release();
    }
    NSmartPtr<NSelector> bind(NObject* resolver, NString* host, NArray* addresses) override
    {
        return NSelectorWithTarget::create(m_loop, &NIOLoop::resolveFinished, resolver, host, addresses);
    }

private:
    NIOLoop* m_loop;
    std::atomic<bool> m_holding { true };
};

NIOLoop::NIOLoop()
{
    NSmartPtr<NSocketPoll> poller;
    NSocketPoll::newInstance(poller);
    m_poller = poller.leak();
}

NIOLoop::~NIOLoop()
{
    // Detach from the polled sources first, so that no source can reach the
    // poller while it goes.
    for (PollEntry* entry = m_polls.head; entry; entry = entry->next)
        entry->source->removeWakeCallbacks(this);
    NGrowableArray<NObject*> resolvers = NGrowableArray<NObject*>::make(NGrowableArray<NObject*>::kGrowable);
    while (m_resolves.head)
        removeResolveEntry(m_resolves.head, resolvers);
    for (uint64_t i = 0; i < resolvers.count; ++i) {
        if (MCancellable* cancellable = NCast<MCancellable>(resolvers.items[i]))
            cancellable->cancel();
        resolvers.items[i]->release();
    }
    resolvers.freeStorage();

    auto freeAll = [](auto& list, auto&& releaseEntry) {
        while (auto* entry = list.head) {
            list.head = entry->next;
            releaseEntry(entry);
            delete entry;
        }
        while (auto* entry = list.freeEntries) {
            list.freeEntries = entry->next;
            delete entry;
        }
    };
    freeAll(m_natives, [](NativeEntry* entry) {
        NReleaseObject(entry->source);
        entry->callback->release();
    });
    freeAll(m_polls, [](PollEntry* entry) {
        NReleaseObject(entry->source);
        entry->callback->release();
    });
    freeAll(m_resolves, [](ResolveEntry*) { });
    freeAll(m_timers, [](TimerEntry* entry) {
        if (entry->timer)
            entry->timer->release();
        if (entry->delayed) {
            entry->delayed->releaseTarget();
            entry->delayed->release();
        }
    });
    for (uint64_t i = m_queueHead; i < m_queue.count; ++i) {
        m_queue.items[i]->releaseTarget();
        m_queue.items[i]->release();
    }
    m_queue.freeStorage();
    releaseWork(m_droppedAtStop);
    pthread_mutex_destroy(&m_queueMutex);
    NReleaseObject(m_poller);
}

void NIOLoop::create(NSmartPtr<NIOLoop>& out)
{
    NSmartPtr<NIOLoop> loop = NMakeObject<NIOLoop>();
    out = loop->m_poller ? loop.get() : nullptr;
}

NObject* NIOLoop::createForFactory()
{
    NIOLoop* loop = new NIOLoop;
    if (loop->m_poller)
        return loop;
    delete loop;
    return nullptr;
}

template<typename Entry>
Entry* NIOLoop::newEntry(EntryList<Entry>& list)
{
    Entry* entry = list.freeEntries;
    if (entry)
        list.freeEntries = entry->next;
    else
        entry = new Entry;
    *entry = Entry {};
    entry->next = list.head;
    list.head = entry;
    ++list.count;
    return entry;
}

// Moves the entry to the free list; its references must be given back first.
template<typename Entry>
void NIOLoop::unlinkEntry(EntryList<Entry>& list, Entry* entry)
{
    Entry** link = &list.head;
    while (*link && *link != entry)
        link = &(*link)->next;
    if (*link) {
        *link = entry->next;
        --list.count;
    } else {
        NLog(kModule, this, 1, "EPIC FAIL");
    }
    entry->next = list.freeEntries;
    list.freeEntries = entry;
}

NIOLoop::NativeEntry* NIOLoop::findNative(MRunLoopSourceNative* source, uint32_t event)
{
    for (NativeEntry* entry = m_natives.head; entry; entry = entry->next) {
        if (entry->source == source && entry->event == event)
            return entry;
    }
    return nullptr;
}

NIOLoop::PollEntry* NIOLoop::findPoll(MRunLoopSourcePoll* source, uint32_t event)
{
    for (PollEntry* entry = m_polls.head; entry; entry = entry->next) {
        if (entry->source == source && entry->event == event)
            return entry;
    }
    return nullptr;
}

void NIOLoop::wakePoller()
{
    if (m_poller)
        m_poller->wake();
}

// A polled source's readiness may have changed. Called by the source with its
// wake list locked; it takes no lock of the loop, so a loop that detaches
// (under its own lock) while a source wakes it cannot deadlock.
void NIOLoop::wakeFromSource()
{
    if (!isStopped())
        wakePoller();
}

void NIOLoop::performSelector(NSmartPtr<NSelector> callback, bool wait)
{
    if (!callback)
        return;
    {
        QueueLock lock(this);
        if (isStopped()) {
            lock.unlock();
            NLog(kModule, this, 3, "runloop is stopped, ignoring performselector");
            return;
        }
        callback->retainTarget();
        m_queue.append(callback.leak());
        m_queued.fetch_add(1, std::memory_order_release);
    }
    // Woken after the lock is let go, so that the loop does not wake only to
    // wait for it.
    wakePoller();
}

void NIOLoop::performSelectorAfterDelay(NSmartPtr<NSelector> callback, double seconds)
{
    if (!callback)
        return;
    NMutexLocker locker(m_mutex);
    if (isStopped()) {
        NLog(kModule, this, 3, "runloop is stopped, ignoring performselectorafterdelay");
        return;
    }
    TimerEntry* entry = newEntry(m_timers);
    entry->id = -1;
    callback->retainTarget();
    entry->delayed = callback.leak();
    entry->due = ioLoopNowMicroseconds() + ioLoopMicroseconds(seconds);
    wakePoller();
}

void NIOLoop::cancelPerformSelectors(const void* target)
{
    // The references are given back after the lock is let go: dropping the
    // last one runs a destructor, which may do anything.
    NGrowableArray<NSelector*> dropped = NGrowableArray<NSelector*>::make(NGrowableArray<NSelector*>::kGrowable);
    {
        NMutexLocker locker(m_mutex);
        bool removed = true;
        while (removed) {
            removed = false;
            for (TimerEntry* entry = m_timers.head; entry; entry = entry->next) {
                if (entry->delayed && entry->delayed->isTarget(target)) {
                    dropped.append(entry->delayed);
                    entry->delayed = nullptr;
                    unlinkEntry(m_timers, entry);
                    removed = true;
                    break;
                }
            }
        }
        QueueLock lock(this);
        uint64_t kept = m_queueHead;
        for (uint64_t i = m_queueHead; i < m_queue.count; ++i) {
            NSelector* callback = m_queue.items[i];
            if (callback->isTarget(target))
                dropped.append(callback);
            else
                m_queue.items[kept++] = callback;
        }
        m_queue.resize(kept);
        m_queued.store(kept - m_queueHead, std::memory_order_release);
    }
    for (uint64_t i = 0; i < dropped.count; ++i) {
        dropped.items[i]->releaseTarget();
        dropped.items[i]->release();
    }
    dropped.freeStorage();
}

int64_t NIOLoop::sourceCount()
{
    NMutexLocker locker(m_mutex);
    return int64_t(m_natives.count + m_polls.count);
}

int64_t NIOLoop::timerCount()
{
    NMutexLocker locker(m_mutex);
    return int64_t(m_timers.count);
}

NResult NIOLoop::addSource(MRunLoopSource* source, NSmartPtr<NRunLoopSourceCallback> callback, uint32_t event, const char* tag)
{
    if (!source || !callback) {
        NLog(kModule, this, 1, "trying to add a null source or callback");
        return NResult { kNResultInvalidArguments };
    }
    event = ioLoopEvent(event);
    NMutexLocker locker(m_mutex);
    if (MRunLoopSourceNative* native = NCast<MRunLoopSourceNative>(source)) {
        if (findNative(native, event))
            return NResult { kNResultOK };
        if (!m_poller)
            return NResult { kNResultNotReady };
        NResult result = findNative(native, ioLoopOtherEvent(event))
            ? m_poller->modify(native, kNPollEventRead | kNPollEventWrite)
            : m_poller->add(native, event);
        if (result.m_code != 0)
            return result;
        NativeEntry* entry = newEntry(m_natives);
        NRetainObject(native);
        entry->source = native;
        entry->callback = callback.leak();
        entry->event = event;
        entry->tag = tag;
        return NResult { kNResultOK };
    }
    if (MRunLoopSourcePoll* polled = NCast<MRunLoopSourcePoll>(source)) {
        if (findPoll(polled, event))
            return NResult { kNResultOK };
        // One wake callback per source, however many events the loop watches.
        if (!findPoll(polled, ioLoopOtherEvent(event)))
            polled->addWakeCallback(NSelectorWithTarget::create(this, &NIOLoop::wakeFromSource));
        PollEntry* entry = newEntry(m_polls);
        NRetainObject(polled);
        entry->source = polled;
        entry->callback = callback.leak();
        entry->event = event;
        entry->tag = tag;
        entry->visited = false;
        wakePoller();
        return NResult { kNResultOK };
    }
    NLog(kModule, this, 1, "source %p is neither native nor polled", static_cast<void*>(source));
    return NResult { kNResultInvalidArguments };
}

NResult NIOLoop::removeSource(MRunLoopSource* source, uint32_t event)
{
    if (!source) {
        NLog(kModule, this, 3, "trying to remove null source!");
        return NResult { kNResultFail };
    }
    event = ioLoopEvent(event);
    NMutexLocker locker(m_mutex);
    if (MRunLoopSourceNative* native = NCast<MRunLoopSourceNative>(source)) {
        NativeEntry* entry = findNative(native, event);
        if (!entry)
            return NResult { kNResultFail };
        uint32_t other = ioLoopOtherEvent(event);
        NResult result = findNative(native, other) ? m_poller->modify(native, other) : m_poller->remove(native);
        NRunLoopSourceCallback* callback = entry->callback;
        unlinkEntry(m_natives, entry);
        callback->release();
        NReleaseObject(native);
        if (result.m_code < 0)
            NLog(kModule, this, 3, "deleteEvent failed!");
        return result;
    }
    if (MRunLoopSourcePoll* polled = NCast<MRunLoopSourcePoll>(source)) {
        PollEntry* entry = findPoll(polled, event);
        if (!entry) {
            NLog(kModule, this, 3, "failed to find native source %p for event %d", static_cast<void*>(source), int(event));
            return NResult { kNResultFail };
        }
        NRunLoopSourceCallback* callback = entry->callback;
        unlinkEntry(m_polls, entry);
        if (!findPoll(polled, ioLoopOtherEvent(event)))
            polled->removeWakeCallbacks(this);
        callback->release();
        NReleaseObject(polled);
        return NResult { kNResultFail };
    }
    return NResult { kNResultFail };
}

NRunLoopTimerHandle NIOLoop::addTimer(NSmartPtr<NRunLoopTimerCallback> callback, bool repeats, const char* tag, double interval)
{
    if (!callback)
        return NRunLoopTimerHandle();
    NMutexLocker locker(m_mutex);
    TimerEntry* entry = newEntry(m_timers);
    entry->id = m_nextTimerId++;
    entry->timer = callback.leak();
    entry->repeats = repeats;
    entry->interval = std::isfinite(interval) && interval > 0 ? interval : 0;
    entry->due = ioLoopNowMicroseconds() + ioLoopMicroseconds(interval);
    entry->tag = tag;
    wakePoller();
    return NRunLoopTimerHandle(this, entry->id);
}

// Gives back the entry's references and frees it.
void NIOLoop::removeTimerEntry(TimerEntry* entry)
{
    NRunLoopTimerCallback* timer = entry->timer;
    NSelector* delayed = entry->delayed;
    unlinkEntry(m_timers, entry);
    if (timer)
        timer->release();
    if (delayed) {
        delayed->releaseTarget();
        delayed->release();
    }
}

void NIOLoop::removeTimer(int64_t id)
{
    // Negative ids name no timer: delayed work carries -1 and is removed only
    // through cancelPerformSelectors.
    if (id < 0)
        return;
    NMutexLocker locker(m_mutex);
    for (TimerEntry* entry = m_timers.head; entry; entry = entry->next) {
        if (entry->id == id) {
            removeTimerEntry(entry);
            return;
        }
    }
    NLog(kModule, this, 3, "timer entry %lld not found", static_cast<long long>(id));
}

int64_t NIOLoop::addResolve(NString* host, NSmartPtr<NRunLoopResolveCallback> callback, const char* tag)
{
    if (!host || !callback) {
        NLog(kModule, this, 1, "trying to resolve without a host or a callback");
        return kNResultInvalidArguments;
    }
    NRunLoopResolveStarter starter = NRunLoopResolveStarterInstalled();
    if (!starter) {
        NLog(kModule, this, 1, "no resolver installed to resolve %s", host->cString());
        return kNResultNotImplemented;
    }
    // Held while the resolver starts: its completion, which may come at once
    // on another thread, needs this lock to queue the handler, and by then
    // the entry exists.
    NMutexLocker locker(m_mutex);
    NSmartPtr<NObject> resolver;
    NResult result = starter(host, NMakeObject<ResolveDelivery>(this), resolver);
    if (result.m_code < 0)
        return result.m_code;
    if (!resolver)
        return kNResultFail;
    ResolveEntry* entry = newEntry(m_resolves);
    entry->id = m_nextResolveId++;
    callback->retainTarget();
    entry->callback = callback.leak();
    entry->resolver = resolver.leak();
    entry->tag = tag;
    return entry->id;
}

// Unlinks the entry and gives back its callback; the resolver goes to
// `cancelLater` (still retained) to be cancelled without the loop's lock.
void NIOLoop::removeResolveEntry(ResolveEntry* entry, NGrowableArray<NObject*>& cancelLater)
{
    NRunLoopResolveCallback* callback = entry->callback;
    cancelLater.append(entry->resolver);
    unlinkEntry(m_resolves, entry);
    callback->releaseTarget();
    callback->release();
}

void NIOLoop::removeResolve(int64_t id)
{
    NGrowableArray<NObject*> resolvers = NGrowableArray<NObject*>::make(NGrowableArray<NObject*>::kGrowable);
    {
        NMutexLocker locker(m_mutex);
        for (ResolveEntry* entry = m_resolves.head; entry; entry = entry->next) {
            if (entry->id == id) {
                removeResolveEntry(entry, resolvers);
                break;
            }
        }
    }
    for (uint64_t i = 0; i < resolvers.count; ++i) {
        if (MCancellable* cancellable = NCast<MCancellable>(resolvers.items[i]))
            cancellable->cancel();
        resolvers.items[i]->release();
    }
    resolvers.freeStorage();
}

// On the loop's thread: the resolver of an entry has finished.
void NIOLoop::resolveFinished(NObject* resolver, NString* host, NArray* addresses)
{
    NMutexLocker locker(m_mutex);
    ResolveEntry* entry = m_resolves.head;
    while (entry && entry->resolver != resolver)
        entry = entry->next;
    if (!entry)
        return; // removed meanwhile
    int64_t id = entry->id;
    NSmartPtr<NRunLoopResolveCallback> callback(entry->callback);
    callback->retainTarget();
    NGrowableArray<NObject*> finished = NGrowableArray<NObject*>::make(NGrowableArray<NObject*>::kGrowable);
    removeResolveEntry(entry, finished);
    locker.unlock();
    for (uint64_t i = 0; i < finished.count; ++i)
        finished.items[i]->release();
    finished.freeStorage();
    callback->invoke(id, host, addresses);
    callback->releaseTarget();
}

void NIOLoop::stop()
{
    NGrowableArray<NSelector*> dropped = NGrowableArray<NSelector*>::make(NGrowableArray<NSelector*>::kGrowable);
    {
        NMutexLocker locker(m_mutex);
        if (isStopped())
            return;
        NLog(kModule, this, 3, "stop request for runloop %p", static_cast<void*>(this));
        // Set under the queue's lock as well: work queued from now on is
        // refused, work queued before is dropped here.
        QueueLock lock(this);
        m_stopped.store(true, std::memory_order_release);
        for (uint64_t i = m_queueHead; i < m_queue.count; ++i)
            dropped.append(m_queue.items[i]);
        m_queue.resize(0);
        m_queueHead = 0;
        m_queued.store(0, std::memory_order_release);
        lock.unlock();
        // Another thread running the loop may be inside the work of the
        // objects these targets hold (a reader's callback, say): their last
        // reference going here would destroy them under its feet. That
        // thread lets go of them once its run has ended.
        if (m_runDepth > 0 && !pthread_equal(m_runThread, pthread_self())) {
            for (uint64_t i = 0; i < dropped.count; ++i)
                m_droppedAtStop.append(dropped.items[i]);
            dropped.resize(0);
        }
        wakePoller();
    }
    releaseWork(dropped);
}

// Lets go of work taken out of the queue, its target first.
void NIOLoop::releaseWork(NGrowableArray<NSelector*>& work)
{
    for (uint64_t i = 0; i < work.count; ++i) {
        work.items[i]->releaseTarget();
        work.items[i]->release();
    }
    work.freeStorage();
}

void NIOLoop::dumpDebugInfo()
{
    // Taken although only logging happens: another thread may change the
    // lists meanwhile.
    NMutexLocker locker(m_mutex);
    QueueLock lock(this);
    bool any = m_natives.head || m_polls.head || m_timers.head || m_resolves.head;
    if (!any && m_queueHead == m_queue.count)
        return;
    NLog(kModule, this, 3, "RunLoop %p debug info:", static_cast<void*>(this));
    for (NativeEntry* entry = m_natives.head; entry; entry = entry->next)
        NLog(kModule, this, 3, "non free native source %s", ioLoopTag(entry->tag));
    for (PollEntry* entry = m_polls.head; entry; entry = entry->next)
        NLog(kModule, this, 3, "non free poll source %s", ioLoopTag(entry->tag));
    for (TimerEntry* entry = m_timers.head; entry; entry = entry->next)
        NLog(kModule, this, 3, "timer %s", ioLoopTag(entry->tag));
    for (ResolveEntry* entry = m_resolves.head; entry; entry = entry->next)
        NLog(kModule, this, 3, "resolve %s", ioLoopTag(entry->tag));
    for (uint64_t i = m_queueHead; i < m_queue.count; ++i)
        NLog(kModule, this, 3, "selector");
}

// Runs the source's callback for one descriptor event. Called and returning
// with the lock held; the callback runs without it.
void NIOLoop::dispatchNative(void* source, uint32_t event, uint32_t bits)
{
    NativeEntry* entry = m_natives.head;
    while (entry && !(static_cast<void*>(entry->source) == source && entry->event == event))
        entry = entry->next;
    if (!entry) {
        NLog(kModule, this, 3, "{%p} warn: entry not found for %p", static_cast<void*>(this), source);
        return;
    }
    NSmartPtr<NRunLoopSourceCallback> callback(entry->callback);
    NSmartPtr<MRunLoopSourceNative> held(entry->source);
    callback->retainTarget();
    m_mutex.unlock();
    callback->invoke(held.get(), event | (bits & (kNPollEventError | kNPollEventEnd)));
    callback->releaseTarget();
    // Let go before the lock is taken again: the last reference may run a
    // destructor that takes a lock of its own, then the loop's.
    callback = nullptr;
    held = nullptr;
    m_mutex.lock();
}

// Asks every polled source once; answers whether there was any to ask. A
// source is asked without the lock: it takes its own, which it may hold
// when it adds itself to the loop.
bool NIOLoop::pollSources()
{
    for (PollEntry* entry = m_polls.head; entry; entry = entry->next)
        entry->visited = false;
    bool found = false;
    PollEntry* entry = m_polls.head;
    while (entry) {
        if (entry->visited || !entry->source) {
            entry = entry->next;
            continue;
        }
        entry->visited = true;
        found = true;
        NSmartPtr<NRunLoopSourceCallback> callback(entry->callback);
        NSmartPtr<MRunLoopSourcePoll> held(entry->source);
        uint32_t event = entry->event;
        m_mutex.unlock();
        uint32_t ready = held->pollEvents(event);
        m_mutex.lock();
        // Called only while its entry is still there: a source removed
        // meanwhile hears nothing more.
        PollEntry* listed = ready ? findPoll(held.get(), event) : nullptr;
        bool call = listed && listed->callback == callback.get();
        m_mutex.unlock();
        if (call) {
            callback->retainTarget();
            callback->invoke(held.get(), ready);
            callback->releaseTarget();
        }
        // Let go without the lock, as in dispatchNative.
        callback = nullptr;
        held = nullptr;
        m_mutex.lock();
        // The list may have changed meanwhile; the visited flags keep every
        // entry to one poll in this round.
        entry = m_polls.head;
    }
    return found;
}

// Runs queued work until the queue is empty, work queued by the work
// included.
void NIOLoop::runQueuedWork()
{
    while (m_queued.load(std::memory_order_acquire)) {
        NSelector* callback;
        {
            QueueLock lock(this);
            if (m_queueHead >= m_queue.count)
                return;
            callback = m_queue.items[m_queueHead++];
            if (m_queueHead == m_queue.count) {
                m_queue.resize(0);
                m_queueHead = 0;
            }
            m_queued.fetch_sub(1, std::memory_order_relaxed);
        }
        m_mutex.unlock();
        callback->invoke();
        callback->releaseTarget();
        // Before the lock: the work's last reference may destroy an object
        // that takes a lock of its own and then the loop's.
        callback->release();
        m_mutex.lock();
    }
}

// Fires the due timers and delayed work, newest first; answers whether any
// timer entry existed.
bool NIOLoop::fireTimers()
{
    int64_t now = ioLoopNowMicroseconds();
    bool found = m_timers.head != nullptr;
    TimerEntry* entry = m_timers.head;
    while (entry) {
        if (!(now > entry->due)) {
            entry = entry->next;
            continue;
        }
        if (entry->delayed) {
            NSelector* delayed = entry->delayed; // the scheduling references pass to us
            entry->delayed = nullptr;
            unlinkEntry(m_timers, entry);
            m_mutex.unlock();
            delayed->invoke();
            delayed->releaseTarget();
            delayed->release(); // before the lock, as in runQueuedWork
            m_mutex.lock();
        } else {
            NSmartPtr<NRunLoopTimerCallback> timer(entry->timer);
            int32_t id = int32_t(entry->id);
            if (entry->repeats)
                entry->due = now + ioLoopMicroseconds(entry->interval);
            else
                removeTimerEntry(entry);
            timer->retainTarget();
            m_mutex.unlock();
            timer->invoke(this, id);
            timer->releaseTarget();
            timer = nullptr; // before the lock, as in runQueuedWork
            m_mutex.lock();
        }
        entry = m_timers.head;
    }
    return found;
}

NResult NIOLoop::run(double seconds)
{
    // A callback may release the last other reference to the loop; it goes
    // only after the lock is let go.
    NSmartPtr<NIOLoop> protectedThis(this);
    NResult result = runRounds(seconds);
    // What a stop from another thread took from the queue meanwhile goes
    // here, on the loop's thread, with the outermost run and no lock held.
    NGrowableArray<NSelector*> dropped = NGrowableArray<NSelector*>::make(NGrowableArray<NSelector*>::kGrowable);
    {
        NMutexLocker locker(m_mutex);
        if (m_runDepth == 0)
            std::swap(dropped, m_droppedAtStop);
    }
    releaseWork(dropped);
    return result;
}

NResult NIOLoop::runRounds(double seconds)
{
    NMutexLocker locker(m_mutex);
    if (isStopped())
        return NResult { kNResultOK };
    if (!m_poller) {
        NLog(kModule, this, 1, "no poller to run on");
        return NResult { kNResultNotReady };
    }
    // Marks the loop as run by this thread until the rounds end (with the
    // lock held, as it is at every return below).
    struct Running {
        NIOLoop* loop;
        explicit Running(NIOLoop* running)
            : loop(running)
        {
            if (loop->m_runDepth++ == 0)
                loop->m_runThread = pthread_self();
        }
        ~Running() { --loop->m_runDepth; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } running(this);
    int64_t start = ioLoopNowMicroseconds();
    int64_t limit = std::isfinite(seconds) && seconds > 0 ? int64_t(seconds * 1000000.0) : 0;
    NSocketPollItem items[NSocketPoll::kMaximumEvents];
    NResult result { kNResultSocketEmpty };
    bool pollAgainAtOnce = true;
    bool foundPolled = false;
    bool foundTimers = false;
    while (!isStopped()) {
        uint32_t count = 0;
        if (pollAgainAtOnce) {
            result = m_poller->wait(items, NSocketPoll::kMaximumEvents, &count, 0);
        } else {
            int64_t timeout = kIOLoopShortWait;
            if (!foundPolled && !foundTimers && m_poller->canBlock()) {
                timeout = kIOLoopLongestWait;
                if (limit) {
                    int64_t remaining = start + limit - ioLoopNowMicroseconds();
                    timeout = remaining < 0 ? 0 : (remaining < timeout ? remaining : timeout);
                }
            }
            m_mutex.unlock();
            result = m_poller->wait(items, NSocketPoll::kMaximumEvents, &count, timeout);
            m_mutex.lock();
        }
        if (result.m_code == 0) {
            for (uint32_t i = 0; i < count; ++i) {
                if (items[i].events & kNPollEventRead)
                    dispatchNative(items[i].source, kNPollEventRead, items[i].events);
                if (items[i].events & kNPollEventWrite)
                    dispatchNative(items[i].source, kNPollEventWrite, items[i].events);
            }
        } else if (result.m_code != kNResultSocketEmpty) {
            NLog(kModule, this, 1, "poll %s failed!", m_poller->className());
            return result;
        }
        pollAgainAtOnce = result.m_code == 0;
        foundPolled = pollSources();
        runQueuedWork();
        foundTimers = fireTimers();
        if (limit && ioLoopNowMicroseconds() - start > limit)
            break;
    }
    return result;
}
