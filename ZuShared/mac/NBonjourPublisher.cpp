#include "ZuShared/mac/NBonjourPublisher.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NBonjourPublisher"

NBonjourPublication::NBonjourPublication() = default;

NBonjourPublication::~NBonjourPublication() = default;

NBonjourPublisher::NBonjourPublisher() = default;

NBonjourPublisher::~NBonjourPublisher() = default;

void NBonjourPublisher::newInstance(NSmartPtr<NBonjourPublisher>& out)
{
    out = nullptr;
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    // The count is taken afresh each round, as a registration may come late.
    for (int32_t i = 0; i < factory->implementationCount(NNameMatch::ByPointer, kClassName); ++i) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, kClassName, i, object);
        NSmartPtr<NBonjourPublisher> publisher = NCast<NBonjourPublisher>(object.get());
        if (publisher && publisher->isAvailable()) {
            out = publisher;
            return;
        }
    }
}
