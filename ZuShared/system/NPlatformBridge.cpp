#include "ZuShared/system/NPlatformBridge.h"

#include "ZuShared/system/NMainRunLoop.h"

void NPerformOnMainThread(NSmartPtr<NSelector> selector, bool waitUntilDone)
{
    NMainRunLoop::shared()->perform(std::move(selector), waitUntilDone);
}

void NPerformAfterDelay(NSmartPtr<NSelector> selector, double seconds)
{
    NMainRunLoop::shared()->performAfterDelay(std::move(selector), seconds);
}

void NInvokeInAutoreleasePool(NSelector* selector)
{
    if (selector)
        selector->invoke();
}

void* NNativeFromObject(NObject* object)
{
    return object ? object->nativeObject() : nullptr;
}
