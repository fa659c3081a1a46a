#include "platform/ui/NUiToolbar.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"

#define kModule "NUiToolbar"

NUiToolbar::NUiToolbar(NString* identifier)
    : NUiControl(NUiControlKind::Toolbar, identifier)
{
}

NUiToolbar::~NUiToolbar() = default;

void NUiToolbar::create(NString* identifier, NSmartPtr<NUiToolbar>& out)
{
    out = NSmartPtr<NUiToolbar>(new NUiToolbar(identifier));
}

NUiToolbar::Item* NUiToolbar::find(NString* itemIdentifier)
{
    for (Item& item : m_items) {
        if (itemIdentifier && item.identifier->isEqual(itemIdentifier))
            return &item;
    }
    return nullptr;
}

void NUiToolbar::addItem(NString* itemIdentifier, NString* label)
{
    if (!itemIdentifier || find(itemIdentifier))
        return;
    Item item { itemIdentifier, label, label };
    if (!item.label) {
        NString::emptyString(item.label);
        item.paletteLabel = item.label;
    }
    m_items.push_back(item);
}

void NUiToolbar::itemIdentifier(uint64_t index, NSmartPtr<NString>& out)
{
    out = index < m_items.size() ? m_items[index].identifier : nullptr;
}

void NUiToolbar::itemLabel(NString* itemIdentifier, NSmartPtr<NString>& out)
{
    Item* item = find(itemIdentifier);
    out = item ? item->label : nullptr;
}

bool NUiToolbar::setItemLabel(NString* itemIdentifier, NString* label)
{
    Item* item = find(itemIdentifier);
    if (!item || !label)
        return false;
    item->label = label;
    return true;
}

bool NUiToolbar::setItemPaletteLabel(NString* itemIdentifier, NString* label)
{
    Item* item = find(itemIdentifier);
    if (!item || !label)
        return false;
    item->paletteLabel = label;
    return true;
}

bool NUiToolbar::setSelectedItemIdentifier(NString* itemIdentifier)
{
    Item* item = find(itemIdentifier);
    if (!item)
        return false;
    m_selected = item->identifier;
    return true;
}

bool NUiToolbar::clickItem(NString* itemIdentifier)
{
    if (!acceptsUserInput() || !setSelectedItemIdentifier(itemIdentifier))
        return false;
    sendAction();
    return true;
}

void NUiToolbar::snapshot(NMutableDictionary* out)
{
    NUiControl::snapshot(out);
    NSmartPtr<NMutableArray> items;
    NMutableArray::create(items);
    for (const Item& item : m_items) {
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        entry->setObjectForKey(item.identifier, NSTR("id"));
        entry->setObjectForKey(item.label, NSTR("label"));
        entry->setObjectForKey(item.paletteLabel, NSTR("paletteLabel"));
        items->addObject(entry);
    }
    out->setObjectForKey(items, NSTR("items"));
    if (m_selected)
        out->setObjectForKey(m_selected, NSTR("selected"));
}
