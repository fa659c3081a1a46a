#pragma once

#include <pthread.h>

#include <cstdint>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NSelector.h"

// A named thread running one zero-argument callback, its body. Cancelling is
// cooperative: cancel() sets a flag that the body polls and cancels what the
// thread registered for cancellation; the body decides when to return. A
// thread made "registered" is joined by the class factory before the process
// ends. Every operation may be called from any thread.
class NMutableDictionary;

class NThread : public NObject, public MCancellable {
    N_CLASS(NThread, NObject, MCancellable)
public:
    ~NThread() override;

    // A new, not yet started thread (an NThreadPosix) with that body, name and
    // registration. The name is copied.
    static void create(NSmartPtr<NSelector> body, const char* name, bool registered, NSmartPtr<NThread>& out);
    // The same with the name first, as some callers spell it.
    static void create(const char* name, bool registered, NSmartPtr<NSelector> body, NSmartPtr<NThread>& out);

    // The calling thread's NThread, retained; null on a thread not started as
    // one (the main thread among them).
    static void currentThread(NSmartPtr<NThread>& out);
    // The calling NThread's name, or "Main" on any other thread.
    static const char* currentThreadName();
    static bool isCurrentThreadCancelled();
    // True only on the thread that runs main().
    static bool isMainThread();
    // Sleeps whole seconds plus the fraction in nanoseconds.
    static void sleep(double seconds);
    static pthread_t currentNativeThread();

    virtual void target(NSmartPtr<NSelector>& out) = 0;
    // -7 in the base class.
    virtual NResult setPriority(int32_t priority);
    virtual void setTarget(NSmartPtr<NSelector> body) = 0;
    // Starts the thread once; later calls do nothing.
    virtual void start() = 0;
    virtual int32_t zeroQuery() { return 0; }
    // Gives the calling OS thread a name (the stored name is kept); nothing here.
    virtual void setName(const char* name) { }
    // Waits for the thread to end; a thread never started, already joined or
    // detached is skipped at once.
    virtual void join() = 0;

    const char* name();
    // The thread's own dictionary, retained. A run loop stored under
    // "--runloop--" is stopped by cancel().
    void threadDictionary(NSmartPtr<NMutableDictionary>& out);
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool isCancelled();
    bool isFinished();
    // Keeps `cancellable` retained until removed; cancel() reaches it.
    void addCancellable(MCancellable* cancellable);
    void removeCancellable(MCancellable* cancellable);
    // Sets the cancelled flag, then (without the lock) stops the run loop in
    // the thread dictionary and cancels the registered cancellables in the
    // order they came.
    void cancel() override;

protected:
    explicit NThread(const char* name);
    void setFinished();

    NMutexInlineRec m_mutex;
    bool m_cancelled = false;
    bool m_finished = false;
    NMutableDictionary* m_dictionary = nullptr; // retained
    char* m_name = nullptr;
    NGrowableArray<MCancellable*> m_cancellables = NGrowableArray<MCancellable*>::make(NGrowableArray<MCancellable*>::kGrowable);

    // The NThread whose body runs on the calling thread (not retained).
    static thread_local NThread* t_current;
};
