#include "ZuShared/collections/NNull.h"

#include "ZuShared/object/NClassFactory.h"

N_REGISTER_CLASS_NAME(NNull);

void NNull::sharedInstance(NSmartPtr<NNull>& out)
{
    NClassFactory::sharedInstanceOf(out);
}
