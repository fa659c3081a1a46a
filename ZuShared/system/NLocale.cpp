#include "ZuShared/system/NLocale.h"

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"

NLocale::~NLocale() = default;

void NLocale::newInstance(NSmartPtr<NLocale>& out, int32_t variant)
{
    NClassFactory::newInstanceOf(out, variant);
}

void NLocale::preferredLanguage(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NLocale> locale;
    newInstance(locale);
    if (locale)
        locale->currentLanguage(out);
}
