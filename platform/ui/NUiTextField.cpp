#include "platform/ui/NUiTextField.h"

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiFormatter.h"
#include "platform/ui/NUiSupport.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiTextField"

namespace {

// The length of the character that starts at `index` in UTF-16 units.
uint64_t textFieldCharacterLength(NString* text, uint64_t index)
{
    NChar unit = text->characters()[index];
    if (unit >= 0xD800 && unit < 0xDC00 && index + 1 < text->length()) {
        NChar next = text->characters()[index + 1];
        if (next >= 0xDC00 && next < 0xE000)
            return 2;
    }
    return 1;
}

} // namespace

NUiTextField::NUiTextField(NString* identifier, Style style)
    : NUiControl(NUiControlKind::TextField, identifier)
    , m_style(style)
{
    NString::emptyString(m_stringValue);
}

NUiTextField::~NUiTextField() = default;

void NUiTextField::create(NString* identifier, Style style, NSmartPtr<NUiTextField>& out)
{
    out = NSmartPtr<NUiTextField>(new NUiTextField(identifier, style));
}

void NUiTextField::stringValue(NSmartPtr<NString>& out)
{
    out = m_stringValue;
}

void NUiTextField::setStringValue(NString* text)
{
    NUiSetText(m_stringValue, text);
}

int32_t NUiTextField::intValue()
{
    return m_stringValue->intValue();
}

void NUiTextField::setFormatter(NUiFormatter* formatter)
{
    m_formatter = formatter;
}

// One keystroke's result: taken when the formatter (if any) accepts it.
bool NUiTextField::propose(NString* text)
{
    if (m_formatter && !m_formatter->isPartialStringValid(text)) {
        NLog(kModule, this, kNLogLevelDebug, "keystroke refused by the formatter");
        return false;
    }
    m_stringValue = text;
    if (m_textDidChange) {
        NSmartPtr<NUiTextField> protectedThis(this);
        NSmartPtr<NUiTextDidChange> callback = m_textDidChange;
        callback->invoke(this);
    }
    return true;
}

bool NUiTextField::typeText(NString* text)
{
    if (!acceptsUserInput() || !m_editable || !text)
        return false;
    bool allTaken = true;
    uint64_t index = 0;
    while (index < text->length()) {
        uint64_t length = textFieldCharacterLength(text, index);
        NSmartPtr<NString> character;
        text->substringWithRange(index, length, character);
        NSmartPtr<NString> proposed;
        m_stringValue->stringByAppendingString(character, proposed);
        if (!propose(proposed))
            allTaken = false;
        index += length;
    }
    return allTaken;
}

bool NUiTextField::deleteBackward()
{
    if (!acceptsUserInput() || !m_editable || m_stringValue->length() == 0)
        return false;
    uint64_t end = m_stringValue->length() - 1;
    if (end > 0) {
        NChar last = m_stringValue->characters()[end];
        NChar before = m_stringValue->characters()[end - 1];
        if (last >= 0xDC00 && last < 0xE000 && before >= 0xD800 && before < 0xDC00)
            --end;
    }
    NSmartPtr<NString> proposed;
    m_stringValue->substringToIndex(end, proposed);
    return propose(proposed);
}

bool NUiTextField::clear()
{
    if (!acceptsUserInput() || !m_editable)
        return false;
    NSmartPtr<NString> empty;
    NString::emptyString(empty);
    return propose(empty);
}

bool NUiTextField::performCommand(NString* command)
{
    if (!acceptsUserInput() || !command)
        return false;
    NSmartPtr<NUiTextField> protectedThis(this);
    if (m_doCommand) {
        NSmartPtr<NUiDoCommand> callback = m_doCommand;
        if (callback->invoke(this, command))
            return true;
    }
    if (command->isEqual(NSTR(kNUiCommandInsertNewline)) && hasAction()) {
        sendAction();
        return true;
    }
    if (command->isEqual(NSTR(kNUiCommandCancelOperation))) {
        NSmartPtr<NUiButton> cancel;
        if (NUiWindow* owner = window())
            owner->cancelButton(cancel);
        if (cancel)
            return cancel->performClick();
        // Nothing to cancel: the field is left as it is.
        return true;
    }
    return false;
}

void NUiTextField::snapshot(NMutableDictionary* out)
{
    NUiControl::snapshot(out);
    if (isSecure()) {
        // A secret never leaves the field: one bullet per character.
        NSmartPtr<NMutableString> bullets;
        NMutableString::create(bullets);
        for (uint64_t i = 0; i < m_stringValue->length(); ++i)
            bullets->appendCharacter(NChar(0x2022));
        out->setObjectForKey(bullets, NSTR("stringValue"));
    } else {
        out->setObjectForKey(m_stringValue, NSTR("stringValue"));
    }
    if (m_placeholder)
        out->setObjectForKey(m_placeholder, NSTR("placeholder"));
    if (m_textColor)
        out->setObjectForKey(m_textColor, NSTR("textColor"));
    out->setBoolForKey(isSecure(), NSTR("secure"));
    out->setBoolForKey(m_editable, NSTR("editable"));
}
