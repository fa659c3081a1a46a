#include "ZuShared/collections/NEnumerator.h"

#include "ZuShared/text/NString.h"

void NEnumerator::nextString(NSmartPtr<NString>& out)
{
    NSmartPtr<NObject> element;
    nextObject(element);
    out = NCast<NString>(element.get());
}
