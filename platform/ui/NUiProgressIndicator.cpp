#include "platform/ui/NUiProgressIndicator.h"

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"

#define kModule "NUiProgressIndicator"

NUiProgressIndicator::NUiProgressIndicator(NString* identifier)
    : NUiControl(NUiControlKind::ProgressIndicator, identifier)
{
}

NUiProgressIndicator::~NUiProgressIndicator() = default;

void NUiProgressIndicator::create(NString* identifier, NSmartPtr<NUiProgressIndicator>& out)
{
    out = NSmartPtr<NUiProgressIndicator>(new NUiProgressIndicator(identifier));
}

void NUiProgressIndicator::setDoubleValue(double value)
{
    if (!(value > 0))
        value = 0;
    if (value > 100)
        value = 100;
    m_value = value;
}

void NUiProgressIndicator::snapshot(NMutableDictionary* out)
{
    NUiControl::snapshot(out);
    out->setBoolForKey(m_indeterminate, NSTR("indeterminate"));
    NSmartPtr<NNumber> value;
    NNumber::withDouble(m_value, value);
    out->setObjectForKey(value, NSTR("value"));
    out->setBoolForKey(m_animating, NSTR("animating"));
}
