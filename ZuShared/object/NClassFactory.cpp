#include "ZuShared/object/NClassFactory.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ZuShared/collections/NNull.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NThread.h"

#define kModule "ClassFactory"

namespace {

// Guards the creation of the process-wide factory and the queue of pending
// registrations. Both it and the pointers below are constant-initialised, so
// static initialisers of any translation unit may use them before this file's
// own initialisers have run.
constinit pthread_mutex_t gFactoryLock = PTHREAD_MUTEX_INITIALIZER;
constinit std::atomic<NClassFactory*> gFactory { nullptr };
// Newest first; applied (and cleared) by NClassFactory::instance.
constinit std::atomic<NClassFactoryRegistration*> gPendingRegistrations { nullptr };
// Set to 1 when the factory is made; termination counts it down.
constinit int32_t gFactoryUseCount = 0;
// A factory that termination has let go of. It is never released (objects
// that outlive termination may still point to it); this pointer only keeps
// it reachable, so that leak checkers do not report it. Volatile: a pointer
// that is only ever written would otherwise be optimised away, store and all.
constinit NClassFactory* volatile gTerminatedFactory = nullptr;

bool classFactoryNamesMatch(NNameMatch match, const char* registered, const char* asked)
{
    if (match == NNameMatch::ByPointer)
        return registered == asked;
    return registered && asked && std::strcmp(registered, asked) == 0;
}

// Source order of two queued registrations: file path, then line.
bool classFactoryRegisteredBefore(const NClassFactoryRegistration* a, const NClassFactoryRegistration* b)
{
    int byFile = std::strcmp(a->file ? a->file : "", b->file ? b->file : "");
    if (byFile != 0)
        return byFile < 0;
    return a->line < b->line;
}

void classFactoryWriteLine(const char* line)
{
    size_t length = std::strlen(line);
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, line, length);
        if (written <= 0)
            return;
        line += written;
        length -= size_t(written);
    }
}

} // namespace

NClassFactoryRegistrar::NClassFactoryRegistrar(const char* className, const char* interfaceName,
    NClassFactoryCreator creator, int32_t priority, const char* file, int32_t line) noexcept
    : m_registration { className, interfaceName, creator, priority, file, line, nullptr }
{
    pthread_mutex_lock(&gFactoryLock);
    m_registration.next = gPendingRegistrations.load(std::memory_order_relaxed);
    gPendingRegistrations.store(&m_registration, std::memory_order_release);
    pthread_mutex_unlock(&gFactoryLock);
}

NClassFactory::NClassFactory() = default;

NClassFactory::~NClassFactory()
{
    NLog(kModule, this, 3, "class factory terminated");
    for (uint64_t i = 0; i < m_table.count; ++i) {
        Entry* node = m_table.items[i].next;
        while (node) {
            Entry* next = node->next;
            NFree(node);
            node = next;
        }
    }
    m_table.freeStorage();
    for (uint64_t i = 0; i < m_delayedReleases.count; ++i)
        m_delayedReleases.items[i].object->release();
    m_delayedReleases.freeStorage();
    for (uint64_t i = 0; i < m_libraries.count; ++i)
        m_libraries.items[i]->release();
    m_libraries.freeStorage();
    for (uint64_t i = 0; i < m_threads.count; ++i)
        m_threads.items[i]->release();
    m_threads.freeStorage();
    for (uint64_t i = 0; i < m_singletons.count; ++i)
        m_singletons.items[i]->release();
    m_singletons.freeStorage();
    m_singletonKeys.freeStorage();
}

void NClassFactory::instance(NSmartPtr<NClassFactory>& out)
{
    NClassFactory* factory = gFactory.load(std::memory_order_acquire);
    if (factory && !gPendingRegistrations.load(std::memory_order_acquire)) {
        out = factory;
        return;
    }

    pthread_mutex_lock(&gFactoryLock);
    factory = gFactory.load(std::memory_order_relaxed);
    if (!factory) {
        factory = new NClassFactory;
        factory->retain(); // the process-wide pointer's reference
        gFactoryUseCount = 1;
    }
    if (NClassFactoryRegistration* pending = gPendingRegistrations.load(std::memory_order_relaxed)) {
        // The queue is newest first; registerInSourceOrder wants arrival order
        // for records that share a file and line.
        NGrowableArray<NClassFactoryRegistration*> records {};
        for (NClassFactoryRegistration* record = pending; record; record = record->next)
            records.append(record);
        std::reverse(records.items, records.items + records.count);
        factory->registerInSourceOrder(records.items, records.count);
        records.freeStorage();
        // Cleared only now: a reader that still sees the queue waits on the
        // lock until the table is complete.
        gPendingRegistrations.store(nullptr, std::memory_order_release);
    }
    gFactory.store(factory, std::memory_order_release);
    out = factory;
    pthread_mutex_unlock(&gFactoryLock);
}

void NClassFactory::registerInSourceOrder(NClassFactoryRegistration* const* records, uint64_t count)
{
    NGrowableArray<NClassFactoryRegistration*> sorted {};
    sorted.replace(0, 0, records, count);
    std::stable_sort(sorted.items, sorted.items + sorted.count, classFactoryRegisteredBefore);
    for (uint64_t i = 0; i < sorted.count; ++i) {
        const NClassFactoryRegistration* record = sorted.items[i];
        if (record->interfaceName)
            registerClass(record->className, record->interfaceName, record->creator, record->priority);
        else
            registerClassName(record->className, record->creator);
    }
    sorted.freeStorage();
}

void NClassFactory::registerClassName(const char* className, NClassFactoryCreator creator)
{
    NMutexLocker locker(m_mutex);
    for (uint64_t i = 0; i < m_table.count; ++i) {
        if (m_table.items[i].lookupName == className) {
            NLog(kModule, this, 2, "Module %s ALREADY REGISTERED!", className);
            return;
        }
    }
    m_table.append(Entry { className, className, creator, 1, nullptr });
}

void NClassFactory::registerClass(const char* className, const char* interfaceName, NClassFactoryCreator creator,
    int32_t priority)
{
    NMutexLocker locker(m_mutex);
    registerClassName(className, creator);

    Entry* head = nullptr;
    for (uint64_t i = 0; i < m_table.count; ++i) {
        if (m_table.items[i].lookupName == interfaceName) {
            head = &m_table.items[i];
            break;
        }
    }
    if (!head) {
        m_table.append(Entry { interfaceName, className, creator, priority, nullptr });
        return;
    }

    if (head->priority > priority) {
        // The newcomer takes the head's place; the old head becomes second.
        Entry* second = static_cast<Entry*>(NMalloc(sizeof(Entry)));
        *second = *head;
        *head = Entry { interfaceName, className, creator, priority, second };
        return;
    }

    Entry* at = head;
    while (at->priority < priority && at->next)
        at = at->next;
    Entry* node = static_cast<Entry*>(NMalloc(sizeof(Entry)));
    *node = Entry { interfaceName, className, creator, priority, at->next };
    at->next = node;
}

int64_t NClassFactory::indexOfName(NNameMatch match, const char* name)
{
    for (uint64_t i = 0; i < m_table.count; ++i) {
        if (classFactoryNamesMatch(match, m_table.items[i].lookupName, name))
            return int64_t(i);
    }
    return -1;
}

const NClassFactory::Entry* NClassFactory::chainForName(NNameMatch match, const char* name)
{
    NMutexLocker locker(m_mutex);
    int64_t index = indexOfName(match, name);
    return index < 0 ? nullptr : &m_table.items[index];
}

NClassFactoryCreator NClassFactory::creatorForName(NNameMatch match, const char* name)
{
    NMutexLocker locker(m_mutex);
    int64_t index = indexOfName(match, name);
    return index < 0 ? nullptr : m_table.items[index].creator;
}

void NClassFactory::copyLibraries(std::vector<NSmartPtr<NClassFactoryLib>>& out)
{
    NMutexLocker locker(m_mutex);
    out.assign(m_libraries.items, m_libraries.items + m_libraries.count);
}

void NClassFactory::createInstance(NNameMatch match, const char* name, int32_t n, NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (n < 0)
        return;
    NClassFactoryCreator creator = nullptr;
    {
        NMutexLocker locker(m_mutex);
        int64_t index = indexOfName(match, name);
        if (index >= 0) {
            const Entry* node = &m_table.items[index];
            for (int32_t step = 0; step < n && node; ++step)
                node = node->next;
            if (!node)
                return;
            creator = node->creator;
        }
    }
    // Without the lock: a constructor may come back into the factory.
    if (creator) {
        out = creator();
        return;
    }
    std::vector<NSmartPtr<NClassFactoryLib>> libraries;
    copyLibraries(libraries);
    for (const NSmartPtr<NClassFactoryLib>& library : libraries) {
        NSmartPtr<NObject> made;
        library->createInstance(match, name, n, made);
        if (made) {
            out = made;
            return;
        }
    }
}

int32_t NClassFactory::implementationCount(NNameMatch match, const char* name)
{
    {
        NMutexLocker locker(m_mutex);
        int64_t index = indexOfName(match, name);
        if (index >= 0) {
            int32_t count = 0;
            for (const Entry* node = &m_table.items[index]; node; node = node->next)
                ++count;
            return count;
        }
    }
    std::vector<NSmartPtr<NClassFactoryLib>> libraries;
    copyLibraries(libraries);
    for (const NSmartPtr<NClassFactoryLib>& library : libraries) {
        int32_t count = library->implementationCount(match, name);
        if (count > 0)
            return count;
    }
    return 0;
}

NObject* NClassFactory::cachedSingleton(uint64_t key)
{
    for (uint64_t i = 0; i < m_singletonKeys.count; ++i) {
        if (m_singletonKeys.items[i] == key)
            return m_singletons.items[i];
    }
    return nullptr;
}

void NClassFactory::sharedInstance(NNameMatch match, const char* name, NSmartPtr<NObject>& out)
{
    out = nullptr;
    NMutexLocker locker(m_mutex);
    if (!m_hasSingletonCache)
        return;

    uint64_t key = 0;
    NClassFactoryCreator creator = nullptr;
    NSmartPtr<NClassFactoryLib> module;
    int32_t moduleIndex = -1;
    int64_t index = indexOfName(match, name);
    if (index >= 0) {
        key = uint64_t(index);
        creator = m_table.items[index].creator;
    } else {
        if (m_libraries.count == 0)
            return;
        module = m_libraries.items[0];
        moduleIndex = module->indexOfName(match, name);
        if (moduleIndex < 0)
            return;
        key = m_table.count + uint64_t(moduleIndex);
    }

    if (NObject* cached = cachedSingleton(key)) {
        out = cached;
        return;
    }

    // The creator runs without the lock: it may take long or come back into
    // the factory.
    locker.unlock();
    NSmartPtr<NObject> made;
    if (creator)
        made = creator();
    else
        module->createInstanceAt(moduleIndex, 0, made);
    if (!made)
        return;

    locker.relock();
    if (NObject* cached = m_hasSingletonCache ? cachedSingleton(key) : nullptr) {
        // Another thread made and cached the same singleton meanwhile: keep the
        // first one; ours is released once the lock is let go.
        out = cached;
        locker.unlock();
        return;
    }
    if (m_hasSingletonCache) {
        made->retain(); // the cache's reference
        m_singletons.append(made.get());
        m_singletonKeys.append(key);
    }
    out = made;
}

void NClassFactory::addRegisteredThread(NObject* thread)
{
    NMutexLocker locker(m_mutex);
    if (m_terminating)
        NLog(kModule, this, 2, "register thread while terminating!");
    thread->retain();
    m_threads.append(thread);
}

void NClassFactory::removeRegisteredThread(NObject* thread)
{
    NGrowableArray<NObject*> removed = NGrowableArray<NObject*>::make(NGrowableArray<NObject*>::kGrowable);
    {
        NMutexLocker locker(m_mutex);
        uint64_t i = 0;
        while (i < m_threads.count) {
            if (m_threads.items[i] == thread) {
                removed.append(m_threads.items[i]);
                m_threads.removeAt(i);
            } else {
                ++i;
            }
        }
    }
    // Released without the lock: the last reference runs the thread's destructor.
    for (uint64_t i = 0; i < removed.count; ++i)
        removed.items[i]->release();
    removed.freeStorage();
}

uint64_t NClassFactory::registeredThreadCount()
{
    NMutexLocker locker(m_mutex);
    return m_threads.count;
}

void NClassFactory::registerThread(NObject* thread)
{
    NSmartPtr<NClassFactory> factory;
    instance(factory);
    factory->addRegisteredThread(thread);
}

void NClassFactory::unregisterThread(NObject* thread)
{
    NSmartPtr<NClassFactory> factory;
    instance(factory);
    factory->removeRegisteredThread(thread);
}

void NClassFactory::addLibrary(NClassFactoryLib* module)
{
    NMutexLocker locker(m_mutex);
    module->retain();
    m_libraries.append(module);
}

void NClassFactory::dump()
{
    NMutexLocker locker(m_mutex);
    for (uint64_t i = 0; i < m_table.count; ++i) {
        int position = 0;
        for (const Entry* node = &m_table.items[i]; node; node = node->next, ++position) {
            char line[1024];
            // Addresses print as lower-case hexadecimal without a prefix.
            snprintf(line, sizeof line, "mod[%d] %s (%llx) %s (%llx) %d\n", position,
                node->lookupName ? node->lookupName : "(null)", static_cast<unsigned long long>(uintptr_t(node->lookupName)),
                node->className ? node->className : "(null)", static_cast<unsigned long long>(uintptr_t(node->className)),
                node->priority);
            classFactoryWriteLine(line);
        }
    }
}

// Delayed releases and termination.

namespace {

// Records due within this many seconds hold termination until they are due.
constexpr double kTerminationWaitWindow = 5.0;
constexpr double kTerminationWaitStep = 0.1;

const char* classFactoryDescription(NObject* object, NSmartPtr<NString>& holder)
{
    object->description(holder);
    return holder ? holder->utf8String() : object->className();
}

} // namespace

double NClassFactory::now()
{
    if (m_nowForTesting)
        return m_nowForTesting();
    return double(NTime::now()) / 1000000.0;
}

void NClassFactory::sleepFor(double seconds)
{
    if (m_sleepForTesting)
        m_sleepForTesting(seconds);
    else
        NThread::sleep(seconds);
}

void NClassFactory::setClockForTesting(std::function<double()> now, std::function<void(double)> sleep)
{
    NMutexLocker locker(m_mutex);
    m_nowForTesting = std::move(now);
    m_sleepForTesting = std::move(sleep);
}

NObject* NClassFactory::takeDelayedRelease(uint64_t index)
{
    NObject* object = m_delayedReleases.items[index].object;
    m_delayedReleases.removeAt(index);
    return object;
}

void NClassFactory::addDelayedRelease(NObject* object, double seconds)
{
    if (!object)
        return;
    if (!(seconds > 0))
        seconds = 0; // NaN too
    {
        NMutexLocker locker(m_mutex);
        object->retain();
        m_delayedReleases.append(DelayedRelease { object, now() + seconds });
    }
    // Each record arms its own tick; the tick keeps the factory alive.
    NPerformAfterDelay(NSelectorWithTarget::create(this, &NClassFactory::delayedReleaseTick), seconds);
}

void NClassFactory::delayedReleaseTick()
{
    NMutexLocker locker(m_mutex);
    for (;;) {
        double current = now();
        uint64_t due = 0;
        while (due < m_delayedReleases.count && m_delayedReleases.items[due].dueTime > current)
            ++due;
        if (due == m_delayedReleases.count)
            break;
        NObject* object = takeDelayedRelease(due);
        // A release can run any destructor, which may come back here.
        locker.unlock();
        object->release();
        locker.relock();
    }
    if (m_delayedReleases.count == 0)
        return;
    double earliest = m_delayedReleases.items[0].dueTime;
    for (uint64_t i = 1; i < m_delayedReleases.count; ++i)
        earliest = std::min(earliest, m_delayedReleases.items[i].dueTime);
    double wait = std::max(0.0, earliest - now());
    locker.unlock();
    NPerformAfterDelay(NSelectorWithTarget::create(this, &NClassFactory::delayedReleaseTick), wait);
}

bool NClassFactory::releaseFirstDelayed(NObject* object)
{
    NMutexLocker locker(m_mutex);
    for (uint64_t i = 0; i < m_delayedReleases.count; ++i) {
        if (m_delayedReleases.items[i].object != object)
            continue;
        NObject* taken = takeDelayedRelease(i);
        locker.unlock();
        taken->release();
        return true;
    }
    return false;
}

bool NClassFactory::releaseDueDelayed()
{
    NMutexLocker locker(m_mutex);
    for (;;) {
        double current = now();
        uint64_t due = 0;
        while (due < m_delayedReleases.count && m_delayedReleases.items[due].dueTime > current)
            ++due;
        if (due == m_delayedReleases.count)
            return m_delayedReleases.count > 0;
        NObject* object = takeDelayedRelease(due);
        locker.unlock();
        object->release();
        locker.relock();
    }
}

uint64_t NClassFactory::delayedReleaseCount()
{
    NMutexLocker locker(m_mutex);
    return m_delayedReleases.count;
}

bool NClassFactory::isTerminating()
{
    NMutexLocker locker(m_mutex);
    return m_terminating;
}

void NClassFactory::releaseAfterDelay(NObject* object, double seconds)
{
    NSmartPtr<NClassFactory> factory;
    instance(factory);
    factory->addDelayedRelease(object, seconds);
}

void NClassFactory::releaseDelayedNow(NObject* object)
{
    NSmartPtr<NClassFactory> factory;
    instance(factory);
    (void)factory->releaseFirstDelayed(object);
}

bool NClassFactory::drainDelayedReleases()
{
    NSmartPtr<NClassFactory> factory;
    instance(factory);
    return factory->releaseDueDelayed();
}

// Releases at once what is due or due much later, and waits for the rest.
void NClassFactory::drainDelayedReleasesForTermination()
{
    NMutexLocker locker(m_mutex);
    while (m_delayedReleases.count > 0) {
        double current = now();
        uint64_t index = 0;
        while (index < m_delayedReleases.count) {
            double dueTime = m_delayedReleases.items[index].dueTime;
            if (dueTime <= current || dueTime > current + kTerminationWaitWindow)
                break;
            ++index;
        }
        if (index == m_delayedReleases.count) {
            locker.unlock();
            sleepFor(kTerminationWaitStep);
            locker.relock();
            continue;
        }
        NObject* object = takeDelayedRelease(index);
        locker.unlock();
        object->release();
        locker.relock();
    }
}

namespace {

// Joins a thread. On the main thread the calls performed to it are run
// meanwhile: a cancelled thread may wait for one (a waiting perform) before
// it can end, and a join that served nothing would wait for it for ever.
void joinServingTheMainQueue(NThread* thread)
{
    if (!NMainRunLoop::isMainThread()) {
        thread->join();
        return;
    }
    NSmartPtr<NThread> held(thread);
    std::atomic<bool> joined { false };
    std::thread joiner([&held, &joined] {
        held->join();
        joined.store(true);
    });
    NMainRunLoop::shared()->serveQueueUntil([&joined] { return joined.load(); });
    joiner.join();
}

} // namespace

void NClassFactory::cancelAndJoinRegisteredThreads()
{
    NGrowableArray<NObject*> listed;
    {
        NMutexLocker locker(m_mutex);
        listed = m_threads.copy();
        for (uint64_t i = 0; i < listed.count; ++i)
            listed.items[i]->retain();
    }
    // Cancelled without the lock: a cancel reaches run loops and streams,
    // which may come back into the factory.
    for (uint64_t i = 0; i < listed.count; ++i) {
        if (NThread* thread = NCast<NThread>(listed.items[i]))
            thread->cancel();
        listed.items[i]->release();
    }
    listed.freeStorage();

    for (;;) {
        NSmartPtr<NObject> first;
        {
            NMutexLocker locker(m_mutex);
            if (m_threads.count == 0)
                break;
            first = m_threads.items[0];
        }
        NThread* thread = NCast<NThread>(first.get());
        NLog(kModule, this, 3, "Waiting for thread %s", thread ? thread->name() : first->className());
        if (thread) {
            // Again, for a thread registered after the first round of cancels.
            thread->cancel();
            joinServingTheMainQueue(thread);
        }
        // A finishing thread unlists itself; this covers one that never ran
        // or was joined elsewhere, so that the loop cannot wait for ever.
        removeRegisteredThread(first.get());
    }
}

void NClassFactory::cancelCancellableSingletons()
{
    NGrowableArray<NObject*> cached;
    {
        NMutexLocker locker(m_mutex);
        cached = m_singletons.copy();
        for (uint64_t i = 0; i < cached.count; ++i)
            cached.items[i]->retain();
    }
    for (uint64_t i = 0; i < cached.count; ++i) {
        if (MCancellable* cancellable = NCast<MCancellable>(cached.items[i]))
            cancellable->cancel();
        cached.items[i]->release();
    }
    cached.freeStorage();
}

// Each pass releases the singletons that only the cache holds; their
// destructors may let go of others, which the next pass then finds.
void NClassFactory::releaseSingletonsInPasses()
{
    for (;;) {
        NGrowableArray<NObject*> removed {};
        {
            NMutexLocker locker(m_mutex);
            uint64_t i = 0;
            while (i < m_singletons.count) {
                if (m_singletons.items[i]->retainCount() != 1) {
                    ++i;
                    continue;
                }
                removed.append(m_singletons.items[i]);
                m_singletons.removeAt(i);
                m_singletonKeys.removeAt(i);
            }
        }
        uint64_t count = removed.count;
        for (uint64_t i = 0; i < count; ++i)
            removed.items[i]->release();
        removed.freeStorage();
        if (count == 0)
            return;
    }
}

void NClassFactory::cleanUp()
{
    {
        NMutexLocker locker(m_mutex);
        m_terminating = true;
    }
    drainDelayedReleasesForTermination();
    cancelAndJoinRegisteredThreads();
    cancelCancellableSingletons();
    releaseSingletonsInPasses();

    NGrowableArray<NObject*> remaining;
    {
        NMutexLocker locker(m_mutex);
        remaining = m_singletons.copy();
        m_singletons.freeStorage();
        m_singletonKeys.freeStorage();
        m_hasSingletonCache = false;
    }
    for (uint64_t i = 0; i < remaining.count; ++i) {
        NObject* object = remaining.items[i];
        int32_t count = object->retainCount();
        if (count >= 2) {
            NSmartPtr<NString> description;
            NLog(kModule, this, 3, "singleton %s is still retained with %d count",
                classFactoryDescription(object, description), int(count - 1));
        }
    }
    // The cache's own references.
    for (uint64_t i = 0; i < remaining.count; ++i)
        remaining.items[i]->release();
    remaining.freeStorage();
    NLog(kModule, this, 3, "cleaned");
}

void NClassFactory::terminate()
{
    pthread_mutex_lock(&gFactoryLock);
    NClassFactory* factory = gFactory.load(std::memory_order_relaxed);
    int32_t uses = gFactoryUseCount;
    if (factory && uses > 0)
        gFactoryUseCount = uses - 1;
    pthread_mutex_unlock(&gFactoryLock);
    if (!factory || uses != 1)
        return;

    factory->cleanUp();

    pthread_mutex_lock(&gFactoryLock);
    gFactory.store(nullptr, std::memory_order_release);
    gTerminatedFactory = factory;
    pthread_mutex_unlock(&gFactoryLock);

    NNumber::releaseSharedInstances();
    NNull::releaseSharedInstance();
}
