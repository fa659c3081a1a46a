#pragma once

#include <vector>

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiControl.h"

// A window's toolbar: items by identifier with a label and a palette label,
// one of them selected. The user's click on an item selects it and sends
// the action.
class NUiToolbar : public NUiControl {
    N_CLASS(NUiToolbar, NUiControl)
public:
    static void create(NString* identifier, NSmartPtr<NUiToolbar>& out);
    ~NUiToolbar() override;

    void addItem(NString* itemIdentifier, NString* label);
    uint64_t itemCount() const { return m_items.size(); }
    void itemIdentifier(uint64_t index, NSmartPtr<NString>& out);
    void itemLabel(NString* itemIdentifier, NSmartPtr<NString>& out);
    // False when no item has that identifier.
    bool setItemLabel(NString* itemIdentifier, NString* label);
    bool setItemPaletteLabel(NString* itemIdentifier, NString* label);
    void selectedItemIdentifier(NSmartPtr<NString>& out) { out = m_selected; }
    bool setSelectedItemIdentifier(NString* itemIdentifier);
    // The user's click on an item.
    bool clickItem(NString* itemIdentifier);

    // Adds "items" (each "id", "label", "paletteLabel") and "selected".
    void snapshot(NMutableDictionary* out) override;

private:
    explicit NUiToolbar(NString* identifier);
    struct Item {
        NSmartPtr<NString> identifier;
        NSmartPtr<NString> label;
        NSmartPtr<NString> paletteLabel;
    };
    Item* find(NString* itemIdentifier);

    std::vector<Item> m_items;
    NSmartPtr<NString> m_selected;
};
