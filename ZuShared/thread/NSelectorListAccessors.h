#pragma once

#include <utility>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/thread/NSelector.h"

// Declares, inside a class that keeps listener lists under a mutex of its
// own, the three accessors of one list:
//
//     addNameListener(target, method)   a bound method
//     addNameListener(callback)         any callback of the list's signature
//     removeNameListeners(target)       every entry of that target
//
// `Event` is the list's signature, `member` the NSelectorList and `mutex`
// the owner's NMutexInlineRec that guards it.
#define N_SELECTOR_LIST_ACCESSORS(Name, Event, member, mutex)                     \
    template<typename T, typename Method>                                         \
    void add##Name##Listener(T* target, Method method)                            \
    {                                                                             \
        add##Name##Listener(NSelectorBase<Event>::create(target, method));        \
    }                                                                             \
    void add##Name##Listener(NSmartPtr<NSelectorBase<Event>> callback)            \
    {                                                                             \
        NMutexLocker locker(mutex);                                               \
        member.add(std::move(callback));                                          \
    }                                                                             \
    void remove##Name##Listeners(const void* target)                              \
    {                                                                             \
        NMutexLocker locker(mutex);                                               \
        member.removeTarget(target);                                              \
    }
