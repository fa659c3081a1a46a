#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"

// Makes a new object with reference count 0; the factory retains it once
// before handing it out.
typedef NObject* (*NClassFactoryCreator)();

// How a name given to a lookup is compared with the registered names.
enum class NNameMatch : uint8_t {
    ByPointer, // the same static name string (kClassName): the usual way
    ByContent, // equal text
};

// A module that can create classes the factory's table does not know.
class NClassFactoryLib : public NObject {
    N_CLASS(NClassFactoryLib, NObject)
public:
    virtual void createInstanceAt(int32_t index, int32_t n, NSmartPtr<NObject>& out) = 0;
    // A negative answer: the module does not know the name.
    virtual int32_t indexOfName(NNameMatch match, const char* name) = 0;
    virtual void createInstance(NNameMatch match, const char* name, int32_t n, NSmartPtr<NObject>& out) = 0;
    virtual int32_t implementationCount(NNameMatch match, const char* name) = 0;
};

// One registration made by a static initialiser (see N_REGISTER_CLASS). The
// initialisers only queue their records; the factory applies the queue in
// source order (file path, then line) the first time it is asked for, so the
// chains never depend on the order in which the linker arranged the
// initialisers.
struct NClassFactoryRegistration {
    const char* className;
    const char* interfaceName; // null: registered under its class name only
    NClassFactoryCreator creator;
    int32_t priority;
    const char* file;
    int32_t line;
    NClassFactoryRegistration* next;
};

// Queues one registration at construction. Lives in static storage for the
// whole process; trivially destructible so that no exit-time destructor can
// leave the queue pointing at dead memory.
class NClassFactoryRegistrar {
public:
    NClassFactoryRegistrar(const char* className, const char* interfaceName, NClassFactoryCreator creator,
        int32_t priority, const char* file, int32_t line) noexcept;

private:
    NClassFactoryRegistration m_registration;
};

template<typename T>
NObject* NClassFactoryConstruct()
{
    return static_cast<NObject*>(new T());
}

#define N_CLASS_FACTORY_CONCAT2(a, b) a##b
#define N_CLASS_FACTORY_CONCAT(a, b) N_CLASS_FACTORY_CONCAT2(a, b)

// Registration at namespace scope of any .cpp, before main:
//     N_REGISTER_CLASS(NSocketPollEpoll, NSocketPoll, 1);  // under an interface
//     N_REGISTER_CLASS_NAME(NNull);                        // under its own name
// The _CREATOR forms take a function `NObject* f()` answering a new object
// with count 0, for classes without a default constructor.
#define N_REGISTER_CLASS_CREATOR(Class, Interface, priority, creator)                          \
    static NClassFactoryRegistrar N_CLASS_FACTORY_CONCAT(gNClassFactoryRegistrar, __COUNTER__)( \
        Class::kClassName, Interface::kClassName, creator, priority, __FILE__, __LINE__)
#define N_REGISTER_CLASS(Class, Interface, priority) \
    N_REGISTER_CLASS_CREATOR(Class, Interface, priority, &NClassFactoryConstruct<Class>)
#define N_REGISTER_CLASS_NAME_CREATOR(Class, creator)                                          \
    static NClassFactoryRegistrar N_CLASS_FACTORY_CONCAT(gNClassFactoryRegistrar, __COUNTER__)( \
        Class::kClassName, nullptr, creator, 1, __FILE__, __LINE__)
#define N_REGISTER_CLASS_NAME(Class) N_REGISTER_CLASS_NAME_CREATOR(Class, &NClassFactoryConstruct<Class>)

// The process-wide registry of platform-specific and pluggable classes: class
// name to creator, interface name to a priority-ordered chain of
// implementations, cached singletons and the threads to join before exit.
//
// Everything here is guarded by m_mutex: the class table and the library
// modules too, since channel modules register while other threads look
// classes up (an append may move the whole table). Creators, library
// modules, releases, cancels and joins are called without it.
class NClassFactory : public NObject {
    N_CLASS(NClassFactory, NObject)
public:
    // One entry of the class table, and one node of a chain: the head of an
    // interface's chain lives in the table, the others on the heap.
    struct Entry {
        const char* lookupName;
        const char* className;
        NClassFactoryCreator creator;
        int32_t priority;
        Entry* next;
    };

    NClassFactory();
    ~NClassFactory() override;

    // The process-wide factory, retained; the first call creates it. Every
    // call first applies the registrations queued by static initialisers.
    static void instance(NSmartPtr<NClassFactory>& out);

    // Adds {className, className, creator, 1}; a name already registered
    // (same string address) is logged and ignored.
    void registerClassName(const char* className, NClassFactoryCreator creator);
    // registerClassName, then inserts the class into interfaceName's chain:
    // ahead of a head with a greater priority, otherwise directly after the
    // first node whose priority is not smaller (or after the last node).
    // Equal priorities A, B, C give the chain A, C, B.
    void registerClass(const char* className, const char* interfaceName, NClassFactoryCreator creator,
        int32_t priority);
    // Registers queued records sorted by (file, line); records that compare
    // equal keep their given order.
    void registerInSourceOrder(NClassFactoryRegistration* const* records, uint64_t count);

    // A new object of the n-th implementation of `name` (0 is the head), or null.
    void createInstance(NNameMatch match, const char* name, int32_t n, NSmartPtr<NObject>& out);
    // The cached object for `name`, made by the head of its chain on first use.
    // When two threads race to make the same singleton, the first one cached
    // is kept and handed to both; the other is released. Null after the cache
    // was dropped at termination.
    void sharedInstance(NNameMatch match, const char* name, NSmartPtr<NObject>& out);
    // The length of name's chain; 0 when unknown.
    int32_t implementationCount(NNameMatch match, const char* name);

    // The threads to cancel and join at termination (retained while listed).
    void addRegisteredThread(NObject* thread);
    // Removes every listing of the thread (by identity).
    void removeRegisteredThread(NObject* thread);
    // The same on the process-wide factory; the thread code calls these.
    static void registerThread(NObject* thread);
    static void unregisterThread(NObject* thread);
    uint64_t registeredThreadCount();

    void addLibrary(NClassFactoryLib* module);

    // Prints every chain node on standard output as
    // "mod[position] lookupName (address) className (address) priority".
    void dump();

    // Typed accessors over the process-wide factory, asking by T's own name
    // (by pointer) and casting the answer to T; null when nothing fits.
    template<typename T>
    static void newInstanceOf(NSmartPtr<T>& out, int32_t n = 0);
    template<typename T>
    static void sharedInstanceOf(NSmartPtr<T>& out);

    // The creator at the head of `name`'s chain; null when unknown.
    NClassFactoryCreator creatorForName(NNameMatch match, const char* name);
    // For tests and diagnostics: the chain of `name`, head first. The
    // answer points into the table: it stays valid only while nothing
    // registers.
    const Entry* chainForName(NNameMatch match, const char* name);

    // Delayed releases, on the process-wide factory. releaseAfterDelay keeps
    // the object retained and releases that reference on the main thread once
    // `seconds` have passed; releaseDelayedNow performs the first pending
    // delayed release of the object at once; drainDelayedReleases releases
    // every record that is due and answers whether any remain.
    static void releaseAfterDelay(NObject* object, double seconds);
    static void releaseDelayedNow(NObject* object);
    static bool drainDelayedReleases();
    // The orderly shut-down, on the main thread when the application ends
    // (after the agent has stopped): the first call cleans up the process-wide
    // factory (see cleanUp), forgets it and releases the shared numbers. The
    // factory object itself is abandoned; a later instance() call makes a new,
    // empty one.
    static void terminate();

    // The same on this factory.
    void addDelayedRelease(NObject* object, double seconds);
    // False when no record holds the object.
    bool releaseFirstDelayed(NObject* object);
    bool releaseDueDelayed();
    uint64_t delayedReleaseCount();

    // The clean-up that terminate() runs, on the main thread:
    //  - delayed releases: those due within the next 5 seconds are waited for
    //    (in 0.1 s steps), the others (already due, or later) released at once;
    //  - every registered thread is cancelled, then each is joined;
    //  - every cached singleton that is MCancellable is cancelled;
    //  - passes over the cache release the singletons held only by the cache
    //    until a pass releases none (so those held only by other singletons go
    //    in later passes); the rest are logged with their outside count;
    //  - the cache is dropped: sharedInstance answers null from then on.
    // Every release, cancel, join and sleep runs without the factory's lock.
    void cleanUp();
    bool isTerminating();

    // Replaces the clock of the delayed releases and termination (monotonic
    // seconds) and the sleep of termination's wait, for tests. Empty
    // functions restore the real ones.
    void setClockForTesting(std::function<double()> now, std::function<void(double)> sleep);

private:
    // With m_mutex held.
    int64_t indexOfName(NNameMatch match, const char* name);
    // The library modules, retained, for a call without the lock.
    void copyLibraries(std::vector<NSmartPtr<NClassFactoryLib>>& out);
    NObject* cachedSingleton(uint64_t key);

    // Delayed release records, kept for termination and the delayed-release
    // operations built on this factory.
    struct DelayedRelease {
        NObject* object; // retained
        double dueTime;  // monotonic seconds (now())
    };

    double now();
    void sleepFor(double seconds);
    // On the main thread: releases the records due, then re-arms for the
    // earliest one left.
    void delayedReleaseTick();
    // Removes and answers the record at `index` (its reference included).
    NObject* takeDelayedRelease(uint64_t index);
    void drainDelayedReleasesForTermination();
    void cancelAndJoinRegisteredThreads();
    void cancelCancellableSingletons();
    void releaseSingletonsInPasses();

    NMutexInlineRec m_mutex;
    NGrowableArray<Entry> m_table {};
    // Singleton cache: object i was made for the key at position i (the class
    // table index of its name, or table count + module index).
    NGrowableArray<NObject*> m_singletons = NGrowableArray<NObject*>::make(NGrowableArray<NObject*>::kGrowable);
    NGrowableArray<uint64_t> m_singletonKeys = NGrowableArray<uint64_t>::make(NGrowableArray<uint64_t>::kGrowable);
    // Cleared when termination drops the cache: sharedInstance answers null.
    bool m_hasSingletonCache = true;
    NGrowableArray<NObject*> m_threads = NGrowableArray<NObject*>::make(NGrowableArray<NObject*>::kGrowable);
    NGrowableArray<NClassFactoryLib*> m_libraries
        = NGrowableArray<NClassFactoryLib*>::make(NGrowableArray<NClassFactoryLib*>::kGrowable);
    NGrowableArray<DelayedRelease> m_delayedReleases
        = NGrowableArray<DelayedRelease>::make(NGrowableArray<DelayedRelease>::kGrowable);
    bool m_terminating = false;
    std::function<double()> m_nowForTesting;
    std::function<void(double)> m_sleepForTesting;
};

template<typename T>
void NClassFactory::newInstanceOf(NSmartPtr<T>& out, int32_t n)
{
    NSmartPtr<NClassFactory> factory;
    instance(factory);
    NSmartPtr<NObject> object;
    factory->createInstance(NNameMatch::ByPointer, T::kClassName, n, object);
    out = NCast<T>(object.get());
}

template<typename T>
void NClassFactory::sharedInstanceOf(NSmartPtr<T>& out)
{
    NSmartPtr<NClassFactory> factory;
    instance(factory);
    NSmartPtr<NObject> object;
    factory->sharedInstance(NNameMatch::ByPointer, T::kClassName, object);
    out = NCast<T>(object.get());
}
