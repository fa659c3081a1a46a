#include "ZuShared/object/NClassFactory.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "ZuShared/system/NLog.h"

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
    int64_t index = indexOfName(match, name);
    return index < 0 ? nullptr : &m_table.items[index];
}

void NClassFactory::createInstance(NNameMatch match, const char* name, int32_t n, NSmartPtr<NObject>& out)
{
    out = nullptr;
    if (n < 0)
        return;
    int64_t index = indexOfName(match, name);
    if (index < 0) {
        for (uint64_t i = 0; i < m_libraries.count; ++i) {
            NSmartPtr<NObject> made;
            m_libraries.items[i]->createInstance(match, name, n, made);
            if (made) {
                out = made;
                return;
            }
        }
        return;
    }
    const Entry* node = &m_table.items[index];
    for (int32_t step = 0; step < n && node; ++step)
        node = node->next;
    if (node)
        out = node->creator();
}

int32_t NClassFactory::implementationCount(NNameMatch match, const char* name)
{
    int64_t index = indexOfName(match, name);
    if (index < 0) {
        for (uint64_t i = 0; i < m_libraries.count; ++i) {
            int32_t count = m_libraries.items[i]->implementationCount(match, name);
            if (count > 0)
                return count;
        }
        return 0;
    }
    int32_t count = 0;
    for (const Entry* node = &m_table.items[index]; node; node = node->next)
        ++count;
    return count;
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
    module->retain();
    m_libraries.append(module);
}

void NClassFactory::dump()
{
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
