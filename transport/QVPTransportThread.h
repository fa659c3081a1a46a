#pragma once

#include "ZuShared/thread/MCancellable.h"
#include "ZuShared/thread/NThread.h"

// The transport's reader and writer threads are registered with the class
// factory and carry their owner as a cancellable, so that cancelling the
// thread (as termination does) stops the owner too.

// Waits for `thread` to end, unless it is null or the calling thread (whose
// owner is being stopped from one of its own callbacks).
inline void QVPJoinUnlessCurrent(NThread* thread)
{
    NSmartPtr<NThread> current;
    NThread::currentThread(current);
    if (thread && thread != current.get())
        thread->join();
}

// At the end of a thread's body: lets go of the owner, which the thread
// held as a cancellable since it started.
inline void QVPLeaveThread(MCancellable* owner)
{
    NSmartPtr<NThread> thread;
    NThread::currentThread(thread);
    if (thread)
        thread->removeCancellable(owner);
}
