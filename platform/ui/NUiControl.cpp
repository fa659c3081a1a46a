#include "platform/ui/NUiControl.h"

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiSupport.h"

#define kModule "NUiControl"

NUiControl::NUiControl(NUiControlKind kind, NString* identifier)
    : m_kind(kind)
    , m_identifier(identifier)
{
    if (!m_identifier)
        NString::emptyString(m_identifier);
}

NUiControl::~NUiControl() = default;

const char* NUiControl::kindName(NUiControlKind kind)
{
    switch (kind) {
    case NUiControlKind::Label:
        return "label";
    case NUiControlKind::TextField:
        return "textField";
    case NUiControlKind::Button:
        return "button";
    case NUiControlKind::PopUpButton:
        return "popUpButton";
    case NUiControlKind::ImageView:
        return "imageView";
    case NUiControlKind::ProgressIndicator:
        return "progressIndicator";
    case NUiControlKind::List:
        return "list";
    case NUiControlKind::Toolbar:
        return "toolbar";
    case NUiControlKind::HTMLView:
        return "htmlView";
    }
    return "control";
}

bool NUiControl::acceptsUserInput() const
{
    return m_enabled && isShown() && !(m_window && NUiApplication::shared()->hasSheetOn(m_window));
}

void NUiControl::sendAction()
{
    if (!m_action || !NUiCheckMainThread("a control's action"))
        return;
    NSmartPtr<NUiControl> protectedThis(this);
    NSmartPtr<NUiAction> action = m_action; // the action may replace itself
    action->invoke(this);
}

void NUiControl::snapshot(NMutableDictionary* out)
{
    out->setObjectForKey(m_identifier, NSTR("id"));
    NSmartPtr<NString> kind;
    NString::withCString(kindName(m_kind), kind);
    out->setObjectForKey(kind, NSTR("kind"));
    out->setBoolForKey(m_hidden, NSTR("hidden"));
    out->setBoolForKey(m_enabled, NSTR("enabled"));
    out->setInt64ForKey(m_tag, NSTR("tag"));
    if (m_toolTip)
        out->setObjectForKey(m_toolTip, NSTR("toolTip"));
    if (m_accessibilityDescription)
        out->setObjectForKey(m_accessibilityDescription, NSTR("accessibilityDescription"));
}
