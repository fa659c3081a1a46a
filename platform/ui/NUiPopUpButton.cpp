#include "platform/ui/NUiPopUpButton.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "NUiPopUpButton"

NUiPopUpButton::NUiPopUpButton(NString* identifier)
    : NUiControl(NUiControlKind::PopUpButton, identifier)
{
}

NUiPopUpButton::~NUiPopUpButton() = default;

void NUiPopUpButton::create(NString* identifier, NSmartPtr<NUiPopUpButton>& out)
{
    out = NSmartPtr<NUiPopUpButton>(new NUiPopUpButton(identifier));
}

void NUiPopUpButton::addItem(NString* title, int64_t tag)
{
    Item item { title, tag };
    if (!item.title)
        NString::emptyString(item.title);
    m_items.push_back(item);
    if (m_selected < 0)
        m_selected = 0;
}

void NUiPopUpButton::removeAllItems()
{
    m_items.clear();
    m_selected = -1;
}

void NUiPopUpButton::itemTitle(uint64_t index, NSmartPtr<NString>& out)
{
    out = index < m_items.size() ? m_items[index].title : nullptr;
}

int64_t NUiPopUpButton::itemTag(uint64_t index) const
{
    return index < m_items.size() ? m_items[index].tag : -1;
}

int64_t NUiPopUpButton::selectedTag() const
{
    return m_selected >= 0 ? m_items[uint64_t(m_selected)].tag : -1;
}

void NUiPopUpButton::titleOfSelectedItem(NSmartPtr<NString>& out)
{
    out = m_selected >= 0 ? m_items[uint64_t(m_selected)].title : nullptr;
}

bool NUiPopUpButton::selectItemWithTag(int64_t tag)
{
    for (uint64_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].tag == tag) {
            m_selected = int64_t(i);
            return true;
        }
    }
    return false;
}

bool NUiPopUpButton::selectItemAtIndex(int64_t index)
{
    if (index < 0 || uint64_t(index) >= m_items.size())
        return false;
    m_selected = index;
    return true;
}

bool NUiPopUpButton::chooseItemWithTag(int64_t tag)
{
    if (!acceptsUserInput() || !selectItemWithTag(tag))
        return false;
    NLog(kModule, this, kNLogLevelDebug, "item %lld chosen", (long long)tag);
    sendAction();
    return true;
}

void NUiPopUpButton::snapshot(NMutableDictionary* out)
{
    NUiControl::snapshot(out);
    NSmartPtr<NMutableArray> items;
    NMutableArray::create(items);
    for (const Item& item : m_items) {
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        entry->setObjectForKey(item.title, NSTR("title"));
        entry->setInt64ForKey(item.tag, NSTR("tag"));
        items->addObject(entry);
    }
    out->setObjectForKey(items, NSTR("items"));
    out->setInt64ForKey(selectedTag(), NSTR("selectedTag"));
}
