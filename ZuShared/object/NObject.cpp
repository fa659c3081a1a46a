#include "ZuShared/object/NObject.h"

#include "ZuShared/text/NString.h"

NObject::~NObject() = default;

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
