#include "ZuShared/system/NRandomStream.h"

#include "ZuShared/object/NClassFactory.h"

NRandomStream::~NRandomStream() = default;

void NRandomStream::newInstance(NSmartPtr<NRandomStream>& out)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    newInstanceFrom(factory, 0, out);
}

void NRandomStream::newInstanceFrom(NClassFactory* factory, int32_t variant, NSmartPtr<NRandomStream>& out)
{
    out = nullptr;
    if (!factory)
        return;
    NSmartPtr<NObject> object;
    factory->createInstance(NNameMatch::ByPointer, kClassName, variant, object);
    out = NCast<NRandomStream>(object);
}
