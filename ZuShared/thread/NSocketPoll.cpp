#include "ZuShared/thread/NSocketPoll.h"

#include "ZuShared/object/NClassFactory.h"

void NSocketPoll::newInstance(NSmartPtr<NSocketPoll>& out)
{
    NClassFactory::newInstanceOf<NSocketPoll>(out);
}
