#pragma once

#include <cstddef>
#include <utility>

// Holder of one reference. Works for classes (NObject::retain/release) and for
// interfaces (MObject's static retain/release through primaryObject): the
// retain and release are found through NRetainObject/NReleaseObject overloads.
template<typename T>
class NSmartPtr {
public:
    NSmartPtr() = default;
    NSmartPtr(std::nullptr_t) { }
    NSmartPtr(T* object)
        : m_object(object)
    {
        NRetainObject(m_object);
    }
    NSmartPtr(const NSmartPtr& other)
        : m_object(other.m_object)
    {
        NRetainObject(m_object);
    }
    template<typename U>
    NSmartPtr(const NSmartPtr<U>& other)
        : m_object(other.get())
    {
        NRetainObject(m_object);
    }
    NSmartPtr(NSmartPtr&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }
    ~NSmartPtr() { NReleaseObject(m_object); }

    // The new pointer is retained before the old one is released, so that
    // assigning an object to its own holder never destroys it.
    NSmartPtr& operator=(T* object)
    {
        NRetainObject(object);
        T* old = std::exchange(m_object, object);
        NReleaseObject(old);
        return *this;
    }
    NSmartPtr& operator=(const NSmartPtr& other) { return *this = other.m_object; }
    NSmartPtr& operator=(NSmartPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
            NReleaseObject(old);
        }
        return *this;
    }
    NSmartPtr& operator=(std::nullptr_t)
    {
        NReleaseObject(std::exchange(m_object, nullptr));
        return *this;
    }

    // Takes over a reference the caller already owns (a creation function's).
    static NSmartPtr adopt(T* object)
    {
        NSmartPtr holder;
        holder.m_object = object;
        return holder;
    }
    // Gives up the reference without releasing it.
    T* leak() { return std::exchange(m_object, nullptr); }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    operator T*() const { return m_object; }

    T* m_object = nullptr;
};
