#pragma once

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiControl.h"

// A line (or block) of text the user reads but does not edit; its colour is
// a named role ("controlTextColor", "disabledControlTextColor", ...) or an
// "#RRGGBB" text.
class NUiLabel : public NUiControl {
    N_CLASS(NUiLabel, NUiControl)
public:
    static void create(NString* identifier, NSmartPtr<NUiLabel>& out);
    ~NUiLabel() override;

    void stringValue(NSmartPtr<NString>& out);
    void setStringValue(NString* text);
    void textColor(NSmartPtr<NString>& out) { out = m_textColor; }
    void setTextColor(NString* color) { m_textColor = color; }

    // Adds "stringValue" and "textColor".
    void snapshot(NMutableDictionary* out) override;

private:
    explicit NUiLabel(NString* identifier);

    NSmartPtr<NString> m_stringValue;
    NSmartPtr<NString> m_textColor;
};
