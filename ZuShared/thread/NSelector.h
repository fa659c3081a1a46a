#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ZuShared/object/NGrowableArray.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/object/NWeakReference.h"

// Bound-method callbacks. A callback holds its target without a reference;
// whoever runs it later or on another thread brackets the call with
// retainTarget()/releaseTarget() so that the target lives through it, and
// whoever keeps a callback removes it before its target goes away.

// The root every callback casts to ("NSelectorBase").
class NSelectorBaseRoot : public NObject {
    N_CLASS_NAMED(NSelectorBaseRoot, "NSelectorBase", NObject)
public:
    virtual bool isTarget(const void* object) const = 0;
    // Takes a reference on the target for the duration of a call and answers it.
    virtual NObject* retainTarget() = 0;
    virtual void releaseTarget() = 0;
    // Like retainTarget, but answers null without touching the count when the
    // target's count has already reached zero: a target whose destructor
    // reaches back into its owner must not be revived and destroyed again.
    // A null answer needs no releaseTarget. Callbacks whose target is not an
    // own object keep the plain retain.
    virtual NObject* retainTargetUnlessReleased() { return retainTarget(); }
    // False once a weakly held target is gone (a call would do nothing and
    // answer a default value); callbacks holding their target plainly always
    // answer true. A caller that must tell "no answer" from "answered no"
    // looks here first.
    virtual bool isTargetAlive() { return true; }
};

namespace NSelectorDetail {

inline NObject* retainObjectUnlessReleased(NObject* object)
{
    return object->retainUnlessReleased() ? object : nullptr;
}

} // namespace NSelectorDetail

namespace NSelectorDetail {

template<typename T>
struct IsObjectPointer : std::false_type { };
template<typename U>
struct IsObjectPointer<U*> : std::bool_constant<std::is_base_of_v<NObject, U> || std::is_base_of_v<MObject, U>> { };

// Bound arguments: objects are kept retained, plain values copied.
template<typename A>
struct Stored {
    using Type = std::decay_t<A>;
    static const Type& pass(const Type& value) { return value; }
};
template<typename U>
    requires IsObjectPointer<U*>::value
struct Stored<U*> {
    using Type = NSmartPtr<U>;
    static U* pass(const Type& value) { return value.get(); }
};
template<typename U>
struct Stored<NSmartPtr<U>> {
    using Type = NSmartPtr<U>;
    static U* pass(const Type& value) { return value.get(); }
};

// Keeps an object argument retained for the duration of one call.
template<typename A>
struct CallHold {
    explicit CallHold(const A&) { }
};
template<typename U>
    requires IsObjectPointer<U*>::value
struct CallHold<U*> {
    explicit CallHold(U* object)
        : m_hold(object)
    {
    }
    NSmartPtr<U> m_hold;
};

// A zero-argument callback answers a signed integer: the method's result when
// it is an integer or an NResult, 0 otherwise.
template<typename F>
int64_t callForResult(F&& call)
{
    using R = decltype(call());
    if constexpr (std::is_void_v<R>) {
        call();
        return 0;
    } else if constexpr (std::is_same_v<R, NResult>) {
        return call().m_code;
    } else if constexpr (std::is_arithmetic_v<R> || std::is_enum_v<R>) {
        return int64_t(call());
    } else {
        call();
        return 0;
    }
}

} // namespace NSelectorDetail

// A callback without arguments: thread bodies, run-loop work, timers, pool
// jobs and perform-on-main-thread all take one.
class NSelector : public NSelectorBaseRoot {
    N_CLASS(NSelector, NSelectorBaseRoot)
public:
    virtual int64_t invoke() = 0;
};

// The zero-argument callback on an own object with bound arguments.
class NSelectorWithTarget : public NSelector {
    N_CLASS(NSelectorWithTarget, NSelector)
public:
    template<typename T, typename Method, typename... Bound>
    static NSmartPtr<NSelector> create(T* target, Method method, Bound&&... bound);
};

namespace NSelectorDetail {

template<typename T, typename Method, typename... Bound>
class BoundCall final : public NSelectorWithTarget {
public:
    template<typename... A>
    BoundCall(T* target, Method method, A&&... bound)
        : m_target(target)
        , m_method(method)
        , m_bound(std::forward<A>(bound)...)
    {
    }

    bool isTarget(const void* object) const override { return object == static_cast<const void*>(m_target); }
    NObject* retainTarget() override
    {
        NObject* object = m_target;
        object->retain();
        return object;
    }
    void releaseTarget() override { static_cast<NObject*>(m_target)->release(); }
    NObject* retainTargetUnlessReleased() override { return NSelectorDetail::retainObjectUnlessReleased(m_target); }
    int64_t invoke() override
    {
        return callForResult([this]() -> decltype(auto) {
            return std::apply([this](const auto&... stored) -> decltype(auto) {
                return std::invoke(m_method, m_target, Stored<Bound>::pass(stored)...);
            }, m_bound);
        });
    }

private:
    T* m_target;
    Method m_method;
    std::tuple<typename Stored<Bound>::Type...> m_bound;
};

} // namespace NSelectorDetail

template<typename T, typename Method, typename... Bound>
NSmartPtr<NSelector> NSelectorWithTarget::create(T* target, Method method, Bound&&... bound)
{
    static_assert(std::is_base_of_v<NObject, T>, "a callback's target is an own object");
    using Call = NSelectorDetail::BoundCall<T, Method, std::decay_t<Bound>...>;
    return NSmartPtr<NSelector>(new Call(target, method, std::forward<Bound>(bound)...));
}

namespace NSelectorDetail {

// A bound call whose target is held weakly: the call keeps the target's weak
// reference, not the target, so a target destroyed before the call runs is
// simply not called. retainTarget and releaseTarget bracket the reference.
template<typename T, typename Method, typename... Bound>
class WeakBoundCall final : public NSelectorWithTarget {
public:
    template<typename... A>
    WeakBoundCall(T* target, NSmartPtr<NWeakReference> reference, Method method, A&&... bound)
        : m_target(target)
        , m_reference(std::move(reference))
        , m_method(method)
        , m_bound(std::forward<A>(bound)...)
    {
    }

    bool isTarget(const void* object) const override { return object == static_cast<const void*>(m_target); }
    NObject* retainTarget() override
    {
        m_reference->retain();
        return m_reference.get();
    }
    void releaseTarget() override { m_reference->release(); }
    bool isTargetAlive() override { return m_reference->isAlive(); }
    int64_t invoke() override
    {
        NObject* held = m_reference->retainObject();
        if (!held)
            return 0;
        int64_t answer = callForResult([this]() -> decltype(auto) {
            return std::apply([this](const auto&... stored) -> decltype(auto) {
                return std::invoke(m_method, m_target, Stored<Bound>::pass(stored)...);
            }, m_bound);
        });
        held->release();
        return answer;
    }

private:
    T* m_target; // used only while the reference answers it retained
    NSmartPtr<NWeakReference> m_reference;
    Method m_method;
    std::tuple<typename Stored<Bound>::Type...> m_bound;
};

template<typename T>
NSmartPtr<NWeakReference> weakReferenceOf(T* target)
{
    NSmartPtr<NWeakReference> reference;
    static_cast<NObject*>(target)->weakReference(reference);
    return reference;
}

} // namespace NSelectorDetail

// The zero-argument callback on a weakly held target: when it runs after the
// target was destroyed, nothing is called and it answers 0.
template<typename T, typename Method, typename... Bound>
NSmartPtr<NSelector> NSelectorWeak(T* target, Method method, Bound&&... bound)
{
    static_assert(std::is_base_of_v<NObject, T>, "a callback's target is an own object");
    using Call = NSelectorDetail::WeakBoundCall<T, Method, std::decay_t<Bound>...>;
    return NSmartPtr<NSelector>(
        new Call(target, NSelectorDetail::weakReferenceOf(target), method, std::forward<Bound>(bound)...));
}

class NRunLoop;

// Queues a bound call on a run loop without waiting, or on the main thread
// when `runLoop` is null; defined with the run loop.
void NSelectorDeliver(NSmartPtr<NSelector> call, NRunLoop* runLoop);
void NSelectorRetainRunLoop(NRunLoop* runLoop);
void NSelectorReleaseRunLoop(NRunLoop* runLoop);

// A callback taking the arguments of a signature.
template<typename Signature>
class NSelectorBase;

template<typename R, typename... Args>
class NSelectorBase<R(Args...)> : public NSelectorBaseRoot {
public:
    // Object arguments reach the method retained for the call.
    virtual R invoke(Args... arguments) = 0;
    // A zero-argument callback calling the same method of the same target with
    // these arguments (objects retained, plain values copied).
    virtual NSmartPtr<NSelector> bind(Args... arguments) = 0;

    template<typename T, typename Method>
    static NSmartPtr<NSelectorBase> create(T* target, Method method);
    // The delivering variant: invoke binds the arguments and queues the bound
    // call on `runLoop` (null: the main thread) without waiting, answering at
    // once; the method runs later on that loop's thread. The run loop is
    // retained by the callback.
    template<typename T, typename Method>
    static NSmartPtr<NSelectorBase> create(T* target, Method method, NRunLoop* runLoop);
    // The same two forms holding the target weakly: a call made after the
    // target was destroyed does nothing (and answers a default value); a
    // delivered call whose target is destroyed before it runs is dropped.
    // The callback may outlive its target, so nobody has to remove it first.
    template<typename T, typename Method>
    static NSmartPtr<NSelectorBase> createWeak(T* target, Method method);
    template<typename T, typename Method>
    static NSmartPtr<NSelectorBase> createWeak(T* target, Method method, NRunLoop* runLoop);
};

namespace NSelectorDetail {

template<typename T, typename Method, typename R, typename... Args>
class MethodCall final : public NSelectorBase<R(Args...)> {
public:
    MethodCall(T* target, Method method)
        : m_target(target)
        , m_method(method)
    {
    }

    bool isTarget(const void* object) const override { return object == static_cast<const void*>(m_target); }
    NObject* retainTarget() override
    {
        NObject* object = m_target;
        object->retain();
        return object;
    }
    void releaseTarget() override { static_cast<NObject*>(m_target)->release(); }
    NObject* retainTargetUnlessReleased() override { return NSelectorDetail::retainObjectUnlessReleased(m_target); }
    R invoke(Args... arguments) override
    {
        const std::tuple<CallHold<Args>...> holds { CallHold<Args>(arguments)... };
        (void)holds;
        return std::invoke(m_method, m_target, arguments...);
    }
    NSmartPtr<NSelector> bind(Args... arguments) override
    {
        return NSelectorWithTarget::create(m_target, m_method, arguments...);
    }

private:
    T* m_target;
    Method m_method;
};

} // namespace NSelectorDetail

namespace NSelectorDetail {

template<typename T, typename Method, typename R, typename... Args>
class DeliveredCall final : public NSelectorBase<R(Args...)> {
public:
    DeliveredCall(T* target, Method method, NRunLoop* runLoop)
        : m_target(target)
        , m_method(method)
        , m_runLoop(runLoop)
    {
        NSelectorRetainRunLoop(m_runLoop);
    }
    ~DeliveredCall() override { NSelectorReleaseRunLoop(m_runLoop); }

    bool isTarget(const void* object) const override { return object == static_cast<const void*>(m_target); }
    NObject* retainTarget() override
    {
        NObject* object = m_target;
        object->retain();
        return object;
    }
    void releaseTarget() override { static_cast<NObject*>(m_target)->release(); }
    NObject* retainTargetUnlessReleased() override { return NSelectorDetail::retainObjectUnlessReleased(m_target); }
    // The arguments are captured now (objects retained) and the call runs
    // later on the run loop's thread; the answer is a default value.
    R invoke(Args... arguments) override
    {
        NSelectorDeliver(NSelectorWithTarget::create(m_target, m_method, arguments...), m_runLoop);
        if constexpr (!std::is_void_v<R>)
            return R {};
    }
    NSmartPtr<NSelector> bind(Args... arguments) override
    {
        return NSelectorWithTarget::create(m_target, m_method, arguments...);
    }

private:
    T* m_target;
    Method m_method;
    NRunLoop* m_runLoop;
};

} // namespace NSelectorDetail

namespace NSelectorDetail {

// A callback of a signature on a weakly held target, called in place or
// delivered to a run loop.
template<typename T, typename Method, typename R, typename... Args>
class WeakMethodCall final : public NSelectorBase<R(Args...)> {
public:
    WeakMethodCall(T* target, Method method, bool delivers, NRunLoop* runLoop)
        : m_target(target)
        , m_reference(weakReferenceOf(target))
        , m_method(method)
        , m_delivers(delivers)
        , m_runLoop(runLoop)
    {
        NSelectorRetainRunLoop(m_runLoop);
    }
    ~WeakMethodCall() override { NSelectorReleaseRunLoop(m_runLoop); }

    bool isTarget(const void* object) const override { return object == static_cast<const void*>(m_target); }
    // The reference, not the target, is what a walk or a queue keeps alive.
    NObject* retainTarget() override
    {
        m_reference->retain();
        return m_reference.get();
    }
    void releaseTarget() override { m_reference->release(); }
    bool isTargetAlive() override { return m_reference->isAlive(); }
    R invoke(Args... arguments) override
    {
        if (m_delivers) {
            NSelectorDeliver(bind(arguments...), m_runLoop);
            if constexpr (!std::is_void_v<R>)
                return R {};
            else
                return;
        }
        NObject* held = m_reference->retainObject();
        if (!held) {
            if constexpr (!std::is_void_v<R>)
                return R {};
            else
                return;
        }
        const std::tuple<CallHold<Args>...> holds { CallHold<Args>(arguments)... };
        (void)holds;
        if constexpr (std::is_void_v<R>) {
            std::invoke(m_method, m_target, arguments...);
            held->release();
        } else {
            R answer = std::invoke(m_method, m_target, arguments...);
            held->release();
            return answer;
        }
    }
    NSmartPtr<NSelector> bind(Args... arguments) override
    {
        using Call = WeakBoundCall<T, Method, std::decay_t<Args>...>;
        return NSmartPtr<NSelector>(new Call(m_target, m_reference, m_method, arguments...));
    }

private:
    T* m_target; // used only while the reference answers it retained
    NSmartPtr<NWeakReference> m_reference;
    Method m_method;
    const bool m_delivers;
    NRunLoop* m_runLoop;
};

} // namespace NSelectorDetail

template<typename R, typename... Args>
template<typename T, typename Method>
NSmartPtr<NSelectorBase<R(Args...)>> NSelectorBase<R(Args...)>::createWeak(T* target, Method method)
{
    static_assert(std::is_base_of_v<NObject, T>, "a callback's target is an own object");
    return NSmartPtr<NSelectorBase>(
        new NSelectorDetail::WeakMethodCall<T, Method, R, Args...>(target, method, false, nullptr));
}

template<typename R, typename... Args>
template<typename T, typename Method>
NSmartPtr<NSelectorBase<R(Args...)>> NSelectorBase<R(Args...)>::createWeak(T* target, Method method,
    NRunLoop* runLoop)
{
    static_assert(std::is_base_of_v<NObject, T>, "a callback's target is an own object");
    return NSmartPtr<NSelectorBase>(
        new NSelectorDetail::WeakMethodCall<T, Method, R, Args...>(target, method, true, runLoop));
}

template<typename R, typename... Args>
template<typename T, typename Method>
NSmartPtr<NSelectorBase<R(Args...)>> NSelectorBase<R(Args...)>::create(T* target, Method method)
{
    static_assert(std::is_base_of_v<NObject, T>, "a callback's target is an own object");
    return NSmartPtr<NSelectorBase>(new NSelectorDetail::MethodCall<T, Method, R, Args...>(target, method));
}

template<typename R, typename... Args>
template<typename T, typename Method>
NSmartPtr<NSelectorBase<R(Args...)>> NSelectorBase<R(Args...)>::create(T* target, Method method, NRunLoop* runLoop)
{
    static_assert(std::is_base_of_v<NObject, T>, "a callback's target is an own object");
    return NSmartPtr<NSelectorBase>(new NSelectorDetail::DeliveredCall<T, Method, R, Args...>(target, method, runLoop));
}

// A listener list: callbacks of one signature that the owner calls in order.
// It has no lock: its owner serialises add, removeTarget and invoke, and says
// whether it holds its own lock while invoking.
//
// invoke walks a snapshot of the entries, so that a listener may add or remove
// entries (itself included), invoke the list again, or release the list's
// owner, and the list is never read after a call that may have destroyed it.
// An entry removed while a walk is under way is not called by that walk;
// entries added meanwhile wait for the next invoke.
template<typename Signature>
class NSelectorList;

template<typename R, typename... Args>
class NSelectorList<R(Args...)> {
public:
    using Callback = NSelectorBase<R(Args...)>;

    NSelectorList() = default;
    NSelectorList(const NSelectorList&) = delete;
    NSelectorList& operator=(const NSelectorList&) = delete;
    ~NSelectorList()
    {
        // A walk still under way (this list destroyed from inside one of its
        // calls) calls nobody else and leaves the list alone from now on.
        for (Walk* walk = m_walks; walk; walk = walk->next) {
            walk->listGone = true;
            for (Callback*& slot : walk->slots)
                slot = nullptr;
        }
        for (uint64_t i = 0; i < m_entries.count; ++i)
            m_entries.items[i]->release();
        m_entries.freeStorage();
    }

    // The same target and method may be added more than once.
    template<typename T, typename Method>
    void add(T* target, Method method)
    {
        add(Callback::create(target, method));
    }
    // A callback whose calls are delivered to `runLoop` (null: the main
    // thread) instead of running in the invoking thread.
    template<typename T, typename Method>
    void add(T* target, Method method, NRunLoop* runLoop)
    {
        add(Callback::create(target, method, runLoop));
    }
    // The same two forms holding the target weakly: an entry whose target was
    // destroyed is skipped, and a call it delivered that has not run yet is
    // dropped. Such entries may stay in the list after their target is gone.
    template<typename T, typename Method>
    void addWeak(T* target, Method method)
    {
        add(Callback::createWeak(target, method));
    }
    template<typename T, typename Method>
    void addWeak(T* target, Method method, NRunLoop* runLoop)
    {
        add(Callback::createWeak(target, method, runLoop));
    }
    void add(NSmartPtr<Callback> callback) { m_entries.append(callback.leak()); }

    // Removes and destroys every entry whose target is `target`; the others keep
    // their order.
    void removeTarget(const void* target)
    {
        uint64_t i = 0;
        while (i < m_entries.count) {
            Callback* entry = m_entries.items[i];
            if (!entry->isTarget(target)) {
                ++i;
                continue;
            }
            removeAt(i);
            entry->release();
        }
    }

    // Takes the entry out without destroying it.
    void removeAt(uint64_t index)
    {
        Callback* entry = m_entries.items[index];
        m_entries.removeAt(index);
        for (Walk* walk = m_walks; walk; walk = walk->next) {
            for (Callback*& slot : walk->slots) {
                if (slot == entry)
                    slot = nullptr;
            }
        }
    }

    // Calls every entry in order. Each entry is kept alive through the walk
    // and its target through its call; a target already being destroyed is
    // skipped. Object arguments are retained for each call by the callback.
    void invoke(Args... arguments)
    {
        if (m_entries.count == 0)
            return;
        Walk walk;
        walk.held.reserve(m_entries.count);
        walk.slots.reserve(m_entries.count);
        for (uint64_t i = 0; i < m_entries.count; ++i) {
            walk.held.emplace_back(m_entries.items[i]);
            walk.slots.push_back(m_entries.items[i]);
        }
        walk.next = m_walks;
        m_walks = &walk;
        // Only `walk`, which lives on this stack, is read between calls: any
        // call may have destroyed the list.
        for (size_t i = 0; i < walk.slots.size(); ++i) {
            Callback* entry = walk.slots[i];
            if (!entry || !entry->retainTargetUnlessReleased())
                continue;
            entry->invoke(arguments...);
            entry->releaseTarget();
        }
        // Walks nest (a listener may invoke the list again), so this one is
        // on top of the stack once its calls have returned.
        if (!walk.listGone)
            m_walks = walk.next;
    }

    uint64_t count() const { return m_entries.count; }
    Callback* at(uint64_t index) const { return m_entries.items[index]; }
    bool isEmpty() const { return m_entries.count == 0; }

private:
    // One walk of invoke, on the invoking stack. The list reaches the walks
    // under way through m_walks to take out the entries it removes.
    struct Walk {
        std::vector<NSmartPtr<Callback>> held;
        std::vector<Callback*> slots; // null once removed from the list
        Walk* next = nullptr;
        bool listGone = false;
    };

    NGrowableArray<Callback*> m_entries = NGrowableArray<Callback*>::make(NGrowableArray<Callback*>::kGrowable);
    Walk* m_walks = nullptr;
};
