#include "ZuShared/system/NDateFormatter.h"

#include "ZuShared/object/NClassFactory.h"

NDateFormatter::~NDateFormatter() = default;

void NDateFormatter::newInstance(NSmartPtr<NDateFormatter>& out)
{
    NClassFactory::newInstanceOf(out);
}

void NDateFormatter::withTemplate(NString* formatTemplate, NSmartPtr<NDateFormatter>& out)
{
    newInstance(out);
    if (out)
        out->setFormatTemplate(formatTemplate);
}
