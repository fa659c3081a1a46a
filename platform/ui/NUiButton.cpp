#include "platform/ui/NUiButton.h"

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiSupport.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiButton"

NUiButton::NUiButton(NString* identifier, Type type)
    : NUiControl(NUiControlKind::Button, identifier)
    , m_type(type)
{
    NString::emptyString(m_title);
}

NUiButton::~NUiButton() = default;

void NUiButton::create(NString* identifier, Type type, NSmartPtr<NUiButton>& out)
{
    out = NSmartPtr<NUiButton>(new NUiButton(identifier, type));
}

const char* NUiButton::typeName(Type type)
{
    switch (type) {
    case Type::Push:
        return "push";
    case Type::Radio:
        return "radio";
    case Type::Switch:
        return "switch";
    case Type::Image:
        return "image";
    }
    return "push";
}

void NUiButton::title(NSmartPtr<NString>& out)
{
    out = m_title;
}

void NUiButton::setTitle(NString* title)
{
    NUiSetText(m_title, title);
}

bool NUiButton::isInGroup(NString* group) const
{
    if (!group || !m_group)
        return !group && !m_group;
    return m_group->isEqual(group);
}

bool NUiButton::performClick()
{
    if (!acceptsUserInput()) {
        NLog(kModule, this, kNLogLevelDebug, "click on %s button \"%N\" ignored", isEnabled() ? "hidden" : "disabled",
            identifier());
        return false;
    }
    NSmartPtr<NUiButton> protectedThis(this);
    if (m_type == Type::Switch)
        m_state = m_state == kNUiStateOn ? kNUiStateOff : kNUiStateOn;
    if (m_type == Type::Radio) {
        m_state = kNUiStateOn;
        if (NUiWindow* owner = window())
            owner->turnOffOtherRadios(this);
    }
    sendAction();
    return true;
}

void NUiButton::snapshot(NMutableDictionary* out)
{
    NUiControl::snapshot(out);
    NSmartPtr<NString> type;
    NString::withCString(typeName(m_type), type);
    out->setObjectForKey(type, NSTR("buttonType"));
    out->setObjectForKey(m_title, NSTR("title"));
    out->setInt64ForKey(m_state, NSTR("state"));
    if (m_imageName)
        out->setObjectForKey(m_imageName, NSTR("imageName"));
    if (m_group)
        out->setObjectForKey(m_group, NSTR("group"));
}
