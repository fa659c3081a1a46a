#include "ZuShared/net/NProxyClient.h"

#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/object/NClassFactory.h"

#define kModule "NProxyClient"

NProxyClient::~NProxyClient() = default;

void NProxyClient::newInstance(NProxyInfo* proxy, NSmartPtr<NProxyClient>& out)
{
    out = nullptr;
    if (!proxy)
        return;
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, kClassName);
    for (int32_t i = 0; i < count; ++i) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, kClassName, i, object);
        NSmartPtr<NProxyClient> client = NCast<NProxyClient>(object);
        if (client && client->canHandle(proxy)) {
            out = client;
            return;
        }
    }
}

void NProxyClient::callCompletion(NSmartPtr<NProxyClientCompletion> completion, int32_t code)
{
    if (!completion)
        return;
    completion->retainTarget();
    completion->invoke(NResult { code });
    completion->releaseTarget();
}
