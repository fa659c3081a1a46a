#include "platform/ui/NUiMenuItem.h"

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiSupport.h"

#define kModule "NUiMenuItem"

NUiMenuItem::NUiMenuItem(int64_t tag, NString* title)
    : m_tag(tag)
{
    setTitle(title);
}

NUiMenuItem::~NUiMenuItem() = default;

void NUiMenuItem::create(int64_t tag, NString* title, NSmartPtr<NUiMenuItem>& out)
{
    out = NSmartPtr<NUiMenuItem>(new NUiMenuItem(tag, title));
}

void NUiMenuItem::setTitle(NString* title)
{
    NUiSetText(m_title, title);
}

bool NUiMenuItem::choose()
{
    if (m_hidden || !m_enabled)
        return false;
    NSmartPtr<NUiMenuItem> protectedThis(this);
    if (NSmartPtr<NUiMenuAction> action = m_action)
        action->invoke(this);
    return true;
}

void NUiMenuItem::snapshot(NMutableDictionary* out)
{
    out->setInt64ForKey(m_tag, NSTR("tag"));
    out->setObjectForKey(m_title, NSTR("title"));
    out->setBoolForKey(m_hidden, NSTR("hidden"));
    out->setBoolForKey(m_enabled, NSTR("enabled"));
}
