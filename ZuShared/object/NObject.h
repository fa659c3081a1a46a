#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include "ZuShared/object/NMemory.h"
#include "ZuShared/object/NSmartPtr.h"

class NObject;
class NObjectArena;
class NString;
class NWeakReference;

// Runs through the interface list of a class and answers the interface
// pointer whose name, or an ancestor's name, is the one asked for.
template<typename Class, typename... Interfaces>
inline void* NCastToInterfaces(Class* self, const char* name)
{
    void* found = nullptr;
    (void)((Interfaces::acceptsInterfaceName(name) ? (found = static_cast<Interfaces*>(self), true) : false) || ...);
    (void)self;
    (void)name;
    return found;
}

// Declares a class's run-time name and its cast. Every class of the system
// uses it once, naming its base and the interfaces it adds:
//     class NThreadPosix : public NThread {
//         N_CLASS(NThreadPosix, NThread)
//     class NSocketStream : public NObject, public MInputStream {
//         N_CLASS(NSocketStream, NObject, MInputStream)
// The name string is one inline constant per class, so its address is the
// same in every translation unit and casts compare addresses only.
#define N_CLASS(Class, Base, ...) N_CLASS_NAMED(Class, #Class, Base __VA_OPT__(, ) __VA_ARGS__)

// The same for a class whose run-time name differs from its C++ name (an
// abstract root answering the name its family shares).
#define N_CLASS_NAMED(Class, Name, Base, ...)                                         \
public:                                                                               \
    static constexpr char kClassName[] = Name;                                        \
    /* MObject's static forms of these would otherwise hide them. */                  \
    using NObject::retain;                                                            \
    using NObject::release;                                                           \
    using NObject::retainCount;                                                       \
    using NObject::isEqual;                                                           \
    using NObject::hash;                                                              \
    using NObject::description;                                                       \
    using NObject::copy;                                                              \
    using NObject::mutableCopy;                                                       \
    const char* className() const override { return kClassName; }                     \
    NObject* primaryObject() override { return this; }                                \
    void dealloc() override                                                           \
    {                                                                                 \
        if (isInArena())                                                              \
            deallocInArena();                                                         \
        else                                                                          \
            delete this;                                                              \
    }                                                                                 \
    void* castTo(const char* name) override                                           \
    {                                                                                 \
        if (name == kClassName)                                                       \
            return static_cast<void*>(this);                                          \
        if (void* found = Base::castTo(name))                                         \
            return found;                                                             \
        return NCastToInterfaces<Class __VA_OPT__(, ) __VA_ARGS__>(this, name);        \
    }                                                                                 \
                                                                                      \
private:

// Declares an interface: its name and the names it accepts (its own and those
// of the interfaces it extends).
#define N_INTERFACE(Interface, Parent)                                                \
public:                                                                               \
    static constexpr char kClassName[] = #Interface;                                  \
    static bool acceptsInterfaceName(const char* name)                                \
    {                                                                                 \
        return name == kClassName || Parent::acceptsInterfaceName(name);              \
    }                                                                                 \
                                                                                      \
private:

// The root interface. Its six operations act on the whole object; an
// interface pointer and the object pointer share one reference count.
class MObject {
public:
    static constexpr char kClassName[] = "MObject";
    static bool acceptsInterfaceName(const char* name) { return name == kClassName; }

    virtual ~MObject() = default;
    virtual const char* className() const = 0;
    virtual NObject* primaryObject() = 0;
    virtual void* castTo(const char* name) = 0;
    virtual void dealloc() = 0;

    // The forms below need a non-null pointer.
    static NObject* retain(MObject* object);
    static void release(MObject* object);
    static int32_t retainCount(MObject* object);
    static bool isEqual(MObject* object, NObject* other);
    static uint64_t hash(MObject* object);
    static void description(MObject* object, NSmartPtr<NString>& out);
    static void copy(MObject* object, NSmartPtr<NObject>& out);
    static void mutableCopy(MObject* object, NSmartPtr<NObject>& out);
};

// Root of every class of the system. The reference count starts at 0; the
// creation function retains once before handing the object out. Retain and
// release may run on any thread; the release that brings the count to zero
// destroys the object at once, on that thread.
class NObject {
public:
    static constexpr char kClassName[] = "NObject";

    NObject() = default;
    NObject(const NObject&) = delete;
    NObject& operator=(const NObject&) = delete;
    virtual ~NObject();

    virtual const char* className() const { return kClassName; }
    virtual NObject* primaryObject() { return this; }
    virtual void* castTo(const char* name);
    virtual void dealloc()
    {
        if (isInArena())
            deallocInArena();
        else
            delete this;
    }
    virtual bool isEqual(NObject* other) { return other == this; }
    virtual uint64_t hash() { return uint64_t(reinterpret_cast<uintptr_t>(this)); }
    virtual void description(NSmartPtr<NString>& out);
    virtual void copy(NSmartPtr<NObject>& out) { out = nullptr; }
    virtual void mutableCopy(NSmartPtr<NObject>& out) { out = nullptr; }
    virtual void* nativeObject() { return nullptr; }

    void retain() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void release()
    {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            dealloc();
    }
    // A count for logs and tests: it orders nothing. An owner that reuses
    // an object once the others have let go asks isUniquelyReferenced.
    int32_t retainCount() const { return m_refCount.load(std::memory_order_relaxed); }
    // For an owner that keeps an object to hand out again (a pool of one):
    // whether the owner's is the only reference left, with everything done
    // to the object by the holders before now visible.
    bool isUniquelyReferenced() const { return m_refCount.load(std::memory_order_acquire) == 1; }
    // Retains only while some other reference is still held, in one step: an
    // object whose count has reached zero is being destroyed and stays so.
    bool retainUnlessReleased()
    {
        int32_t count = m_refCount.load(std::memory_order_relaxed);
        while (count > 0) {
            if (m_refCount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    // The object's weak reference (see NWeakReference), made on first use and
    // retained for the caller. The object keeps it until its destructor runs.
    void weakReference(NSmartPtr<NWeakReference>& out);

    // Never inlined: inlining both ends lets GCC pair the operator new of a
    // creation site with the free() inside operator delete and warn.
    [[gnu::noinline]] static void* operator new(size_t size);
    [[gnu::noinline]] static void operator delete(void* memory);

    // Whether the object was made in an NObjectArena (see NObjectArena.h).
    bool isInArena() const { return m_inArena; }

protected:
    // Destroys an object made in an arena and gives its memory back there.
    void deallocInArena();

    // Counts one more reference without a locked instruction; only while
    // the caller holds the one reference there is (isUniquelyReferenced)
    // and no other thread can reach the object by any other way (it is in
    // no list that retains from a raw pointer and has no weak reference).
    void retainUniquelyReferenced() { m_refCount.store(2, std::memory_order_relaxed); }
    bool hasWeakReference() const { return m_weakReference.load(std::memory_order_acquire) != nullptr; }

private:
    friend class NObjectArena;

    std::atomic<int32_t> m_refCount { 0 };
    bool m_inArena = false; // in the padding after the count: the object stays 24 bytes
    std::atomic<NWeakReference*> m_weakReference { nullptr }; // retained; null until asked for
};

inline NObject* MObject::retain(MObject* object)
{
    NObject* primary = object->primaryObject();
    primary->retain();
    return primary;
}

inline void MObject::release(MObject* object)
{
    object->primaryObject()->release();
}

// Retain and release for holders and collections; null does nothing. A class
// pointer goes straight to the count; an interface pointer goes through
// primaryObject first.
template<typename T>
inline void NRetainObject(T* object)
{
    if (!object)
        return;
    if constexpr (std::is_base_of_v<NObject, T>)
        static_cast<NObject*>(object)->retain();
    else
        MObject::retain(object);
}

template<typename T>
inline void NReleaseObject(T* object)
{
    if (!object)
        return;
    if constexpr (std::is_base_of_v<NObject, T>)
        static_cast<NObject*>(object)->release();
    else
        MObject::release(object);
}

// Casts by name: answers the object or interface pointer typed as T, or null.
// Never retains.
template<typename T, typename Source>
inline T* NCast(Source* object)
{
    return object ? static_cast<T*>(object->castTo(T::kClassName)) : nullptr;
}
template<typename T, typename Source>
inline T* NCast(const NSmartPtr<Source>& object)
{
    return NCast<T>(object.get());
}

// Creates an object the way every creation function does: constructed, then
// retained once for the caller.
template<typename T, typename... Args>
inline NSmartPtr<T> NMakeObject(Args&&... args)
{
    return NSmartPtr<T>(new T(std::forward<Args>(args)...));
}

// Both null: true; one null: false; otherwise the first one's isEqual.
inline bool NIsEqual(NObject* a, NObject* b)
{
    if (!a || !b)
        return a == b;
    return a->isEqual(b);
}
