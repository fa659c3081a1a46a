#pragma once

#include "ZuShared/text/NString.h"
#include "platform/ui/NUiControl.h"

class NUiFormatter;
class NUiTextField;

// The commands a field passes to its delegate before acting on them itself.
#define kNUiCommandInsertNewline "insertNewline:"
#define kNUiCommandCancelOperation "cancelOperation:"

// Told after the user changed the text.
using NUiTextDidChange = NSelectorBase<void(NUiTextField*)>;
// Asked about a command ("insertNewline:", "cancelOperation:"); true when
// the delegate handled it.
using NUiDoCommand = NSelectorBase<bool(NUiTextField*, NString*)>;

// An editable text field, plain or secure. A program sets the value freely;
// the user's typing goes keystroke by keystroke through the formatter, and
// each accepted keystroke tells the text-did-change callback. Return sends
// the action unless the delegate handles "insertNewline:". Escape, unless
// the delegate handles "cancelOperation:", presses the window's Cancel
// button when it has one, and otherwise only leaves the field.
class NUiTextField : public NUiControl {
    N_CLASS(NUiTextField, NUiControl)
public:
    enum class Style : uint8_t { Plain, Secure };

    static void create(NString* identifier, Style style, NSmartPtr<NUiTextField>& out);
    ~NUiTextField() override;

    bool isSecure() const { return m_style == Style::Secure; }
    void stringValue(NSmartPtr<NString>& out);
    // Not checked by the formatter, and no text-did-change call.
    void setStringValue(NString* text);
    int32_t intValue();
    void placeholder(NSmartPtr<NString>& out) { out = m_placeholder; }
    void setPlaceholder(NString* text) { m_placeholder = text; }
    bool isEditable() const { return m_editable; }
    void setEditable(bool editable) { m_editable = editable; }
    void textColor(NSmartPtr<NString>& out) { out = m_textColor; }
    void setTextColor(NString* color) { m_textColor = color; }
    void setFormatter(NUiFormatter* formatter);
    void setTextDidChange(NSmartPtr<NUiTextDidChange> callback) { m_textDidChange = std::move(callback); }
    void setDoCommand(NSmartPtr<NUiDoCommand> callback) { m_doCommand = std::move(callback); }
    // Whether Return does something here: a delegate or an action.
    bool takesReturn() const { return m_doCommand || hasAction(); }

    // The user types `text` at the end, one character at a time. Answers
    // false when the field takes no input (disabled, hidden or not editable)
    // or the formatter refused a keystroke; the accepted ones stay.
    bool typeText(NString* text);
    // The user deletes the last character (a formatter may refuse).
    bool deleteBackward();
    // The user selects everything and deletes it.
    bool clear();
    // The user presses a key that is a command. Answers whether the command
    // was handled (by the delegate or the field itself).
    bool performCommand(NString* command);

    // Adds "stringValue" (secure: one bullet per character), "placeholder",
    // "secure", "editable", "textColor".
    void snapshot(NMutableDictionary* out) override;

private:
    NUiTextField(NString* identifier, Style style);
    bool propose(NString* text);

    const Style m_style;
    NSmartPtr<NString> m_stringValue;
    NSmartPtr<NString> m_placeholder;
    NSmartPtr<NString> m_textColor;
    bool m_editable = true;
    NSmartPtr<NUiFormatter> m_formatter;
    NSmartPtr<NUiTextDidChange> m_textDidChange;
    NSmartPtr<NUiDoCommand> m_doCommand;
};
