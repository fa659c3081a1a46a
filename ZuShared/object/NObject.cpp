#include "ZuShared/object/NObject.h"

#include "ZuShared/object/NObjectArena.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/text/NString.h"

NObject::~NObject()
{
    // Cut before the memory goes: a holder racing to retain the object takes
    // the anchor's lock, finds the count at zero and gets nothing.
    if (NWeakReference* reference = m_weakReference.load(std::memory_order_acquire)) {
        reference->objectGone();
        reference->release();
    }
}

void NObject::weakReference(NSmartPtr<NWeakReference>& out)
{
    NWeakReference* reference = m_weakReference.load(std::memory_order_acquire);
    if (!reference) {
        NWeakReference* made = new NWeakReference(this);
        made->retain();
        if (m_weakReference.compare_exchange_strong(reference, made, std::memory_order_acq_rel))
            reference = made;
        else
            made->release(); // another thread made one first
    }
    out = reference;
}

NWeakReference::NWeakReference(NObject* object)
    : m_object(object)
    , m_identity(object)
{
}

NWeakReference::~NWeakReference() = default;

NObject* NWeakReference::retainObject()
{
    NMutexLocker locker(m_mutex);
    if (!m_object || !m_object->retainUnlessReleased())
        return nullptr;
    return m_object;
}

void NWeakReference::get(NSmartPtr<NObject>& out)
{
    NObject* object = retainObject();
    out = NSmartPtr<NObject>::adopt(object);
}

bool NWeakReference::isAlive()
{
    NMutexLocker locker(m_mutex);
    return m_object && m_object->retainCount() > 0;
}

void NWeakReference::objectGone()
{
    NMutexLocker locker(m_mutex);
    m_object = nullptr;
}

void* NObject::operator new(size_t size)
{
    void* memory = NMalloc(size);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

void NObject::operator delete(void* memory)
{
    NFree(memory);
}

void NObject::deallocInArena()
{
    // The whole object's address, taken while its class is still known.
    void* memory = dynamic_cast<void*>(this);
    this->~NObject();
    NObjectArena::release(memory);
}

void* NObject::castTo(const char* name)
{
    if (name == kClassName || name == MObject::kClassName)
        return static_cast<void*>(this);
    return nullptr;
}

void NObject::description(NSmartPtr<NString>& out)
{
    NString::withCString(className(), out);
}

int32_t MObject::retainCount(MObject* object)
{
    return object->primaryObject()->retainCount();
}

bool MObject::isEqual(MObject* object, NObject* other)
{
    return object->primaryObject()->isEqual(other);
}

uint64_t MObject::hash(MObject* object)
{
    return object->primaryObject()->hash();
}

void MObject::description(MObject* object, NSmartPtr<NString>& out)
{
    object->primaryObject()->description(out);
}

void MObject::copy(MObject* object, NSmartPtr<NObject>& out)
{
    object->primaryObject()->copy(out);
}

void MObject::mutableCopy(MObject* object, NSmartPtr<NObject>& out)
{
    object->primaryObject()->mutableCopy(out);
}
