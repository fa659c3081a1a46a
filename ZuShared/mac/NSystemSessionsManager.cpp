#include "ZuShared/mac/NSystemSessionsManager.h"

#include "ZuShared/object/NClassFactory.h"

NSystemSessionsManager::~NSystemSessionsManager() = default;

void NSystemSessionsManager::sharedInstance(NSmartPtr<NSystemSessionsManager>& out)
{
    NClassFactory::sharedInstanceOf(out);
}
