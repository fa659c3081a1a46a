#include "ZuShared/mac/NFileIconExtractor.h"

#include "ZuShared/object/NClassFactory.h"

NFileIconExtractor::~NFileIconExtractor() = default;

void NFileIconExtractor::create(NSmartPtr<NFileIconExtractor>& out)
{
    NClassFactory::newInstanceOf(out);
}
