#include "ZuShared/mac/NScreenLocker.h"

#include "ZuShared/object/NClassFactory.h"

NScreenLocker::~NScreenLocker() = default;

void NScreenLocker::sharedInstance(NSmartPtr<NScreenLocker>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

NScreenshotCapture::~NScreenshotCapture() = default;

void NScreenshotCapture::create(NSmartPtr<NScreenshotCapture>& out)
{
    NClassFactory::newInstanceOf(out);
}
