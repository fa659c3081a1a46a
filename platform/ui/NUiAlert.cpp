#include "platform/ui/NUiAlert.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiSupport.h"
#include "platform/ui/NUiWindow.h"

#define kModule "NUiAlert"

namespace {

bool alertHasTitle(NString* title)
{
    return title && title->length() > 0;
}

const char* alertStyleName(NUiAlert::Style style)
{
    switch (style) {
    case NUiAlert::Style::Warning:
        return "warning";
    case NUiAlert::Style::Informational:
        return "informational";
    case NUiAlert::Style::Critical:
        return "critical";
    }
    return "warning";
}

} // namespace

NUiAlert::NUiAlert()
{
    NString::emptyString(m_message);
    NString::emptyString(m_informative);
}

NUiAlert::~NUiAlert()
{
    // Never destroyed while showing: the application lists it retained.
}

void NUiAlert::create(NSmartPtr<NUiAlert>& out)
{
    out = NSmartPtr<NUiAlert>(new NUiAlert());
}

void NUiAlert::createClassic(NString* message, NString* defaultButton, NString* alternateButton, NString* otherButton,
    NString* informative, NSmartPtr<NUiAlert>& out)
{
    NSmartPtr<NUiAlert> alert(new NUiAlert());
    alert->m_classic = true;
    alert->setMessageText(message);
    alert->setInformativeText(informative);
    alert->addButtonWithCode(alertHasTitle(defaultButton) ? defaultButton : NSTR("OK"), kNUiAlertDefaultReturn);
    if (alertHasTitle(alternateButton))
        alert->addButtonWithCode(alternateButton, kNUiAlertAlternateReturn);
    if (alertHasTitle(otherButton))
        alert->addButtonWithCode(otherButton, kNUiAlertOtherReturn);
    out = alert;
}

void NUiAlert::setMessageText(NString* text)
{
    NUiSetText(m_message, text);
}

void NUiAlert::setInformativeText(NString* text)
{
    NUiSetText(m_informative, text);
}

void NUiAlert::addButtonWithCode(NString* title, int64_t code)
{
    Button button { title, code };
    if (!button.title)
        NString::emptyString(button.title);
    m_buttons.push_back(button);
}

int64_t NUiAlert::addButton(NString* title)
{
    if (m_classic)
        return 0;
    int64_t code = kNUiAlertFirstButtonReturn + int64_t(m_buttons.size());
    addButtonWithCode(title, code);
    return code;
}

void NUiAlert::buttonTitle(uint64_t index, NSmartPtr<NString>& out)
{
    out = index < m_buttons.size() ? m_buttons[index].title : nullptr;
}

int64_t NUiAlert::buttonCode(uint64_t index) const
{
    return index < m_buttons.size() ? m_buttons[index].code : kNUiModalResponseAbort;
}

int64_t NUiAlert::unattendedAnswer() const
{
    if (m_hasUnattendedAnswer)
        return m_unattendedAnswer;
    return m_classic ? kNUiAlertDefaultReturn : kNUiAlertFirstButtonReturn;
}

void NUiAlert::setUnattendedAnswer(int64_t code)
{
    m_hasUnattendedAnswer = true;
    m_unattendedAnswer = code;
}

void NUiAlert::setDisconnectQuestion()
{
    setUnattendedAnswer(m_classic ? kNUiAlertAlternateReturn : kNUiAlertFirstButtonReturn + 1);
}

void NUiAlert::show(NUiWindow* sheetWindow)
{
    if (m_buttons.empty())
        addButtonWithCode(NSTR("OK"), kNUiAlertFirstButtonReturn);
    m_showing = true;
    m_answer = kNUiModalResponseAbort;
    m_sheetWindow = sheetWindow;
    NLog(kModule, this, kNLogLevelDebug, "alert \"%N\" shown%s", m_message.get(), sheetWindow ? " as a sheet" : "");
    NUiApplication::shared()->alertShown(this);
}

int64_t NUiAlert::runModal()
{
    if (!NUiCheckMainThread("runModal") || m_showing)
        return kNUiModalResponseAbort;
    NSmartPtr<NUiAlert> protectedThis(this);
    show(nullptr);
    NUiApplication* application = NUiApplication::shared();
    application->runNestedUntil([this] { return !m_showing; });
    // Termination ended the run before anybody answered.
    if (m_showing)
        answerWithCode(kNUiModalResponseAbort);
    return m_answer;
}

bool NUiAlert::beginSheetModalForWindow(NUiWindow* window, NSmartPtr<NUiAlertCompletion> completion)
{
    if (!window || m_showing || NUiApplication::shared()->hasSheetOn(window)) {
        NLog(kModule, this, kNLogLevelWarn, "alert sheet refused");
        return false;
    }
    m_completion = std::move(completion);
    show(window);
    return true;
}

bool NUiAlert::answerWithCode(int64_t code)
{
    if (!m_showing)
        return false;
    bool known = code == kNUiModalResponseAbort;
    for (const Button& button : m_buttons)
        known = known || button.code == code;
    if (!known) {
        NLog(kModule, this, kNLogLevelWarn, "answer %lld is no button of the alert", (long long)code);
        return false;
    }
    NSmartPtr<NUiAlert> protectedThis(this);
    m_showing = false;
    m_answer = code;
    NLog(kModule, this, kNLogLevelDebug, "alert \"%N\" answered %lld", m_message.get(), (long long)code);
    m_sheetWindow = nullptr;
    NSmartPtr<NUiAlertCompletion> completion = std::move(m_completion);
    NUiApplication::shared()->alertEnded(this);
    if (completion)
        completion->invoke(this, code);
    return true;
}

bool NUiAlert::cancelCode(int64_t& out) const
{
    for (const Button& button : m_buttons) {
        if (button.title && button.title->isEqual(NSTR("Cancel"))) {
            out = button.code;
            return true;
        }
    }
    return false;
}

bool NUiAlert::clickButton(NString* title)
{
    for (const Button& button : m_buttons) {
        if (title && button.title->isEqual(title))
            return answerWithCode(button.code);
    }
    return false;
}

void NUiAlert::snapshot(NMutableDictionary* out)
{
    out->setObjectForKey(m_message, NSTR("message"));
    out->setObjectForKey(m_informative, NSTR("informative"));
    NSmartPtr<NString> style;
    NString::withCString(alertStyleName(m_style), style);
    out->setObjectForKey(style, NSTR("style"));
    out->setBoolForKey(m_classic, NSTR("classic"));
    NSmartPtr<NMutableArray> buttons;
    NMutableArray::create(buttons);
    for (const Button& button : m_buttons) {
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        entry->setObjectForKey(button.title, NSTR("title"));
        entry->setInt64ForKey(button.code, NSTR("code"));
        buttons->addObject(entry);
    }
    out->setObjectForKey(buttons, NSTR("buttons"));
    if (m_sheetWindow)
        out->setObjectForKey(m_sheetWindow->identifier(), NSTR("sheetWindow"));
}
