#include "ZuShared/mac/NNetworkReachability.h"

#include "ZuShared/object/NClassFactory.h"

#define kModule "NNetworkReachability"

NNetworkReachability::NNetworkReachability() = default;

NNetworkReachability::~NNetworkReachability() = default;

void NNetworkReachability::newInstance(NSmartPtr<NNetworkReachability>& out)
{
    NClassFactory::newInstanceOf(out);
}
