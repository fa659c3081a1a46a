#pragma once

#include <vector>

#include "platform/ui/NUiControl.h"

// A pop-up menu of titled items, each with a tag; one item is selected (or
// none while the menu is empty). The user's choice sends the action.
class NUiPopUpButton : public NUiControl {
    N_CLASS(NUiPopUpButton, NUiControl)
public:
    static void create(NString* identifier, NSmartPtr<NUiPopUpButton>& out);
    ~NUiPopUpButton() override;

    // The first item added becomes the selected one.
    void addItem(NString* title, int64_t tag);
    void removeAllItems();
    uint64_t itemCount() const { return m_items.size(); }
    void itemTitle(uint64_t index, NSmartPtr<NString>& out);
    int64_t itemTag(uint64_t index) const;
    // -1 when there is no item.
    int64_t indexOfSelectedItem() const { return m_selected; }
    // The selected item's tag, -1 without one.
    int64_t selectedTag() const;
    void titleOfSelectedItem(NSmartPtr<NString>& out);
    // Programmatic choices; false (and nothing changes) when no item fits.
    bool selectItemWithTag(int64_t tag);
    bool selectItemAtIndex(int64_t index);
    // The user's choice: only while enabled and shown, then the action.
    bool chooseItemWithTag(int64_t tag);

    // Adds "items" (each with "title" and "tag") and "selectedTag".
    void snapshot(NMutableDictionary* out) override;

private:
    explicit NUiPopUpButton(NString* identifier);

    struct Item {
        NSmartPtr<NString> title;
        int64_t tag;
    };
    std::vector<Item> m_items;
    int64_t m_selected = -1;
};
