#include "platform/ui/NUiLabel.h"

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiSupport.h"

#define kModule "NUiLabel"

NUiLabel::NUiLabel(NString* identifier)
    : NUiControl(NUiControlKind::Label, identifier)
{
    NString::emptyString(m_stringValue);
}

NUiLabel::~NUiLabel() = default;

void NUiLabel::create(NString* identifier, NSmartPtr<NUiLabel>& out)
{
    out = NSmartPtr<NUiLabel>(new NUiLabel(identifier));
}

void NUiLabel::stringValue(NSmartPtr<NString>& out)
{
    out = m_stringValue;
}

void NUiLabel::setStringValue(NString* text)
{
    NUiSetText(m_stringValue, text);
}

void NUiLabel::snapshot(NMutableDictionary* out)
{
    NUiControl::snapshot(out);
    out->setObjectForKey(m_stringValue, NSTR("stringValue"));
    if (m_textColor)
        out->setObjectForKey(m_textColor, NSTR("textColor"));
}
