#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NNotificationEntry.h"

class NDictionary;
class NMutableArray;
class NNotification;
class NString;

// The publish and subscribe registry. Observers register a callback for a
// notification name, optionally only for one sender; a post calls every
// matching observer in registration order, synchronously on the posting
// thread (or later on the main thread with postNotificationNameOnMainThread).
// An observer whose callback delivers to a run loop receives it there.
//
// Every operation may be called from any thread. The lock guards only the
// entries and is never held while an observer runs, so observers may post,
// add and remove observers themselves. A post calls the observers registered
// when it began, minus those removed before their turn came; each observer's
// target is retained for its call. Callbacks hold their targets without a
// reference: an observer removes itself before its target goes away.
class NNotificationCenter : public NObject {
    N_CLASS(NNotificationCenter, NObject)
public:
    NNotificationCenter();
    ~NNotificationCenter() override;

    // The process-wide centre, retained; made on first use from any thread
    // and released at process exit (after which this answers null).
    static void defaultCenter(NSmartPtr<NNotificationCenter>& out);

    // Appends an observer. The name is required: without one (or without a
    // callback) nothing is added and the refusal is logged. The same callback
    // may be added several times; every entry is called.
    void addObserver(NSmartPtr<NNotificationCallback> callback, NString* name, NObject* objectFilter);
    // Removes every entry whose callback's target is `target` and, when given,
    // whose name is equal to `name` and whose filter is that very object. The
    // other entries keep their order.
    void removeObserver(const void* target, NString* name, NObject* objectFilter);

    void postNotification(NNotification* notification);
    // Builds a notification and posts it on the calling thread.
    void postNotificationName(NString* name, NObject* object, NDictionary* userInfo);
    // Builds a notification and has the main thread post it; returns at once.
    void postNotificationNameOnMainThread(NString* name, NObject* object, NDictionary* userInfo);

    uint64_t observerCount();

private:
    NMutexInlineRec m_mutex;
    NMutableArray* m_entries; // of NNotificationEntry, in registration order
};
