#include "ZuShared/system/NAppNap.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NAppNap"

NAppNap::NAppNap() = default;

NAppNap::~NAppNap() = default;

void NAppNap::sharedInstance(NSmartPtr<NAppNap>& out)
{
    NClassFactory::sharedInstanceOf<NAppNap>(out);
}
