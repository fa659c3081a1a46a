#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"

class NMutableDictionary;
class NUiMenuItem;

using NUiMenuAction = NSelectorBase<void(NUiMenuItem*)>;

// One item of the application's main menu, found by its tag: a title, shown
// or hidden, enabled or not, and an action sent when chosen.
class NUiMenuItem : public NObject {
    N_CLASS(NUiMenuItem, NObject)
public:
    static void create(int64_t tag, NString* title, NSmartPtr<NUiMenuItem>& out);
    ~NUiMenuItem() override;

    int64_t tag() const { return m_tag; }
    void title(NSmartPtr<NString>& out) { out = m_title; }
    void setTitle(NString* title);
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    void setAction(NSmartPtr<NUiMenuAction> action) { m_action = std::move(action); }

    // The user chooses the item: only when shown and enabled.
    bool choose();

    // "tag", "title", "hidden", "enabled".
    void snapshot(NMutableDictionary* out);

private:
    NUiMenuItem(int64_t tag, NString* title);

    const int64_t m_tag;
    NSmartPtr<NString> m_title;
    bool m_hidden = false;
    bool m_enabled = true;
    NSmartPtr<NUiMenuAction> m_action;
};
