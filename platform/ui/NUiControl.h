#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "platform/ui/NUiGeometry.h"

class NMutableDictionary;
class NUiControl;
class NUiWindow;

enum class NUiControlKind : uint8_t {
    Label,
    TextField,
    Button,
    PopUpButton,
    ImageView,
    ProgressIndicator,
    List,
    Toolbar,
    HTMLView,
};

// Called with the control that acted (a click, Return in a field, a choice).
using NUiAction = NSelectorBase<void(NUiControl*)>;

// One control of the headless user interface, found in its window by its
// identifier (the outlet name its controller knows it by). Hidden, enabled,
// tag, tool tip and accessibility description are common to every kind; an
// action is sent when the user acts on the control, only while it is enabled
// and shown.
//
// Main thread only, like every NUi class.
class NUiControl : public NObject {
    N_CLASS(NUiControl, NObject)
public:
    ~NUiControl() override;

    NUiControlKind kind() const { return m_kind; }
    NString* identifier() const { return m_identifier.get(); }
    static const char* kindName(NUiControlKind kind);

    // The window the control was added to (not retained), or null.
    NUiWindow* window() const { return m_window; }
    // Set by the window (or list row) the control is added to.
    virtual void setWindow(NUiWindow* window) { m_window = window; }

    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    // Not hidden itself; a control in no window counts as shown.
    bool isShown() const { return !m_hidden; }
    int64_t tag() const { return m_tag; }
    void setTag(int64_t tag) { m_tag = tag; }
    NUiRect frame() const { return m_frame; }
    void setFrame(const NUiRect& frame) { m_frame = frame; }
    void toolTip(NSmartPtr<NString>& out) { out = m_toolTip; }
    void setToolTip(NString* text) { m_toolTip = text; }
    void accessibilityDescription(NSmartPtr<NString>& out) { out = m_accessibilityDescription; }
    void setAccessibilityDescription(NString* text) { m_accessibilityDescription = text; }
    // The control's text follows the time on its own (a running clock or
    // duration): a renderer that writes a line per change writes none for
    // that alone; the line shows the time it has when something else on it
    // changes.
    bool isTicking() const { return m_ticking; }
    void setTicking(bool ticking) { m_ticking = ticking; }

    // The action sent when the user acts; a weak callback (NUiAction's
    // createWeak) lets the control outlive its controller.
    void setAction(NSmartPtr<NUiAction> action) { m_action = std::move(action); }
    bool hasAction() const { return m_action.get() != nullptr; }

    // True when a user's act would reach the control now: enabled, shown,
    // and in a window that carries no sheet (a window with a sheet takes no
    // input but the sheet's).
    bool acceptsUserInput() const;

    // The control's state for a snapshot: "id", "kind", "hidden", "enabled",
    // "tag", "toolTip", "accessibilityDescription" and the kind's own keys.
    virtual void snapshot(NMutableDictionary* out);

protected:
    NUiControl(NUiControlKind kind, NString* identifier);
    // Sends the action, keeping the control alive through it.
    void sendAction();

private:
    const NUiControlKind m_kind;
    NSmartPtr<NString> m_identifier;
    NUiWindow* m_window = nullptr;
    bool m_hidden = false;
    bool m_enabled = true;
    bool m_ticking = false;
    int64_t m_tag = 0;
    NUiRect m_frame;
    NSmartPtr<NString> m_toolTip;
    NSmartPtr<NString> m_accessibilityDescription;
    NSmartPtr<NUiAction> m_action;
};
