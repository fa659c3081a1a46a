#pragma once

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiControl.h"

// The states of a two-state button.
constexpr int64_t kNUiStateOff = 0;
constexpr int64_t kNUiStateOn = 1;
constexpr int64_t kNUiStateMixed = -1;

// A button: push, radio, switch (check box) or image-only. A click acts
// only while the button is enabled and shown: a switch flips its state, a
// radio button turns on and turns off the other radio buttons of its group
// in the same window, then the action is sent.
class NUiButton : public NUiControl {
    N_CLASS(NUiButton, NUiControl)
public:
    enum class Type : uint8_t { Push, Radio, Switch, Image };

    static void create(NString* identifier, Type type, NSmartPtr<NUiButton>& out);
    ~NUiButton() override;

    Type type() const { return m_type; }
    static const char* typeName(Type type);
    void title(NSmartPtr<NString>& out);
    void setTitle(NString* title);
    int64_t state() const { return m_state; }
    void setState(int64_t state) { m_state = state; }
    // The name of the image shown, or null.
    void imageName(NSmartPtr<NString>& out) { out = m_imageName; }
    void setImageName(NString* name) { m_imageName = name; }
    // The radio group; null for the default group of the window.
    void group(NSmartPtr<NString>& out) { out = m_group; }
    void setGroup(NString* group) { m_group = group; }
    bool isInGroup(NString* group) const;

    // The user's click: false, and nothing happens, when disabled or hidden.
    bool performClick();

    // Adds "buttonType", "title", "state", "imageName", "group".
    void snapshot(NMutableDictionary* out) override;

private:
    NUiButton(NString* identifier, Type type);

    const Type m_type;
    NSmartPtr<NString> m_title;
    int64_t m_state = kNUiStateOff;
    NSmartPtr<NString> m_imageName;
    NSmartPtr<NString> m_group;
};
