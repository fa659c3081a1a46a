#include "app/QVAGSEditor.h"

#include <string>
#include <utility>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "agent/MQVAgent.h"
#include "agent/MQVAgentDefaults.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"

#define kModule "GSEditor"

// The built-in gateway comes with the agent's defaults; the second address
// of the same cloud that also counts as standard comes from the build.
#ifndef ZU_GATEWAY_URL
#define ZU_GATEWAY_URL ""
#endif
#ifndef ZU_GATEWAY_ALTERNATIVE_URL
#define ZU_GATEWAY_ALTERNATIVE_URL ""
#endif

namespace {

NSmartPtr<NString> gsEditorString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    if (!string)
        NString::withUTF8String("", string);
    return string;
}

std::string gsEditorText(NString* string)
{
    return string ? string->stdString() : std::string();
}

// The localised text with every "%N" replaced by the product's name; the
// text is never used as a format.
std::string gsEditorLocalized(const char* text, const char* comment)
{
    NSmartPtr<NString> localized;
    NLocalizedString(text, comment, localized);
    std::string out = gsEditorText(localized);
    const std::string name = QVAGSEditor::kProductName;
    for (size_t at = out.find("%N"); at != std::string::npos; at = out.find("%N", at + name.size()))
        out.replace(at, 2, name);
    return out;
}

std::string gsEditorTrimmed(NString* text)
{
    if (!text)
        return std::string();
    NSmartPtr<NMutableString> trimmed;
    text->stringByTrimmingWhitespace(trimmed);
    return gsEditorText(trimmed);
}

struct GSEditorResultText {
    int32_t result;
    const char* text;
    const char* comment;
};

constexpr char kGSEditorGatewayComment[] = "[Mac] Cloud Server editor - label; Quovari Gateway, Sundrell Gateway";

constexpr GSEditorResultText kGSEditorResults[] = {
    { kQVAgentStateNoConnection, "Failed to connect to %N gateway. Check your network connection.",
        kGSEditorGatewayComment },
    { kQVAgentStateConnected, "The gateway settings are valid.", "[Mac] Cloud Server editor - label" },
    { kQVAgentStateUpgradeRequired, "To use the specified gateway, update your %N client.",
        "[Mac] Cloud Server editor - label; Quovari client, Sundrell client" },
    { kQVAgentStateSSLError, "An SSL error occurred. Verify that you entered the correct %N gateway URL.",
        kGSEditorGatewayComment },
    { kQVAgentStateProxyError,
        "A proxy error occurred. Verify that you entered the correct %N gateway URL and your proxy settings are "
        "valid.",
        kGSEditorGatewayComment },
};

constexpr GSEditorResultText kGSEditorOtherResult
    = { -1, "A %N gateway error occurred. Verify that you entered the correct %N gateway URL.",
          kGSEditorGatewayComment };

const GSEditorResultText& gsEditorResultText(int32_t result)
{
    for (const GSEditorResultText& entry : kGSEditorResults) {
        if (entry.result == result)
            return entry;
    }
    return kGSEditorOtherResult;
}

} // namespace

QVAGSEditor::QVAGSEditor(MQVAgent* agent)
    : m_agent(agent)
{
}

void QVAGSEditor::initWithAgent(MQVAgent* agent, NSmartPtr<QVAGSEditor>& out)
{
    NSmartPtr<QVAGSEditor> editor(new QVAGSEditor(agent));
    if (agent)
        agent->stateChanged.addWeak(editor.get(), &QVAGSEditor::agentDidUpdateState, static_cast<NRunLoop*>(nullptr));
    out = editor;
}

QVAGSEditor::~QVAGSEditor()
{
    NLog(kModule, this, 3, "dealloc.");
    // A check still running delivers its result to nobody.
    if (m_agent) {
        m_agent->stateChanged.removeTarget(this);
        m_agent->connectivityChecked.removeTarget(this);
    }
}

void QVAGSEditor::standardAddress(MQVAgent* agent, NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<QVAgentSettings> settings;
    if (agent)
        agent->copySettings(settings);
    if (settings && settings->defaults() && settings->defaults()->defaultsDictionary())
        settings->defaults()->defaultsDictionary()->getString(kQVAgentSettingGSURL1New, out);
    if (!out)
        out = gsEditorString(ZU_GATEWAY_URL);
}

void QVAGSEditor::alternativeStandardAddress(NSmartPtr<NString>& out)
{
    out = gsEditorString(ZU_GATEWAY_ALTERNATIVE_URL);
}

NUiWindow* QVAGSEditor::window()
{
    if (!m_window) {
        loadWindow();
        awakeFromNib();
    }
    return m_window.get();
}

void QVAGSEditor::loadWindow()
{
    NUiWindow::create(gsEditorString(kWindowIdentifier), m_window);
    m_window->setFrame({ 0, 0, 480, 220 });
    m_window->setStyleMask(kNUiWindowTitled);
    m_window->setController(this);
    NUiWindow* window = m_window.get();

    NUiLabel::create(NSTR("m_titleLabel"), m_titleLabel);
    m_titleLabel->setFrame({ 20, 180, 440, 20 });
    window->addControl(m_titleLabel);
    auto button = [&](const char* name, NUiButton::Type type, const NUiRect& frame, NSmartPtr<NUiButton>& out,
                      void (QVAGSEditor::*action)(NUiControl*)) {
        NUiButton::create(gsEditorString(name), type, out);
        out->setFrame(frame);
        out->setAction(NUiAction::createWeak(this, action));
        window->addControl(out);
    };
    button("m_standardButton", NUiButton::Type::Radio, { 20, 150, 440, 20 }, m_standardButton,
        &QVAGSEditor::gsTypeAction);
    button("m_customButton", NUiButton::Type::Radio, { 20, 124, 440, 20 }, m_customButton,
        &QVAGSEditor::gsTypeAction);
    NUiTextField::create(NSTR("m_gsURLField"), NUiTextField::Style::Plain, m_gsURLField);
    m_gsURLField->setFrame({ 40, 96, 420, 22 });
    m_gsURLField->setTextDidChange(NUiTextDidChange::createWeak(this, &QVAGSEditor::controlTextDidChange));
    m_gsURLField->setDoCommand(NUiDoCommand::createWeak(this, &QVAGSEditor::doCommandBySelector));
    window->addControl(m_gsURLField);
    button("m_checkButton", NUiButton::Type::Push, { 40, 62, 160, 28 }, m_checkButton, &QVAGSEditor::checkAction);
    NUiLabel::create(NSTR("m_checkStatusLabel"), m_checkStatusLabel);
    m_checkStatusLabel->setFrame({ 210, 62, 250, 28 });
    window->addControl(m_checkStatusLabel);
    button("m_cancelButton", NUiButton::Type::Push, { 280, 14, 90, 28 }, m_cancelButton, &QVAGSEditor::cancelAction);
    button("m_okButton", NUiButton::Type::Push, { 380, 14, 80, 28 }, m_okButton, &QVAGSEditor::okAction);
}

void QVAGSEditor::awakeFromNib()
{
    localizeThis();
    updateControlsState();
}

void QVAGSEditor::localizeThis()
{
    m_titleLabel->setStringValue(gsEditorString(
        gsEditorLocalized("%N gateway", "[Mac] Cloud Server editor - title; Quovari Gateway, Sundrell Gateway")));
    m_okButton->setTitle(gsEditorString(gsEditorLocalized("OK", "")));
    m_cancelButton->setTitle(gsEditorString(gsEditorLocalized("Cancel", "")));
    m_standardButton->setTitle(
        gsEditorString(gsEditorLocalized("Morvane Cloud", "[Mac] Cloud Server editor - radio button")));
    m_customButton->setTitle(gsEditorString(gsEditorLocalized("Custom", "[Mac] Cloud Server editor - radio button")));
    m_checkButton->setTitle(
        gsEditorString(gsEditorLocalized("Validate gateway", "[Mac] Cloud Server editor - button")));
}

// MARK: - State

bool QVAGSEditor::isCustom() const
{
    return m_customButton && m_customButton->state() == kNUiStateOn;
}

void QVAGSEditor::setStatus(const std::string& text)
{
    m_checkStatusLabel->setStringValue(gsEditorString(text));
}

std::string QVAGSEditor::addressInUse()
{
    if (m_standardButton->state() == kNUiStateOn) {
        NSmartPtr<NString> standard;
        standardAddress(m_agent, standard);
        return gsEditorText(standard);
    }
    NSmartPtr<NString> text;
    m_gsURLField->stringValue(text);
    return gsEditorTrimmed(text);
}

bool QVAGSEditor::isFieldValid()
{
    NSmartPtr<NString> text;
    m_gsURLField->stringValue(text);
    NSmartPtr<NURL> url;
    NURL::withString(gsEditorString(gsEditorTrimmed(text)), url);
    NSmartPtr<NString> scheme;
    if (url)
        url->scheme(scheme);
    // Exactly these: the gateway client speaks nothing else, and takes the
    // scheme as written.
    std::string name = gsEditorText(scheme);
    return name == "http" || name == "https";
}

void QVAGSEditor::updateControlsState()
{
    if (!m_window)
        return;
    int32_t state = m_agent ? m_agent->state() : kQVAgentStateNoDaemon;
    NSmartPtr<QVAgentSettings> settings;
    if (m_agent)
        m_agent->copySettings(settings);
    NSmartPtr<NString> stored;
    if (settings)
        settings->stringForKey(kQVAgentSettingGSURL1New, stored);
    if (stored) {
        NSmartPtr<NString> standard, alternative;
        standardAddress(m_agent, standard);
        alternativeStandardAddress(alternative);
        bool isStandard = NIsEqual(stored, standard)
            || (alternative && alternative->length() > 0 && NIsEqual(stored, alternative));
        if (isStandard) {
            m_standardButton->setState(kNUiStateOn);
            m_customButton->setState(kNUiStateOff);
        } else {
            m_standardButton->setState(kNUiStateOff);
            m_customButton->setState(kNUiStateOn);
            m_gsURLField->setStringValue(stored);
        }
    }
    bool daemon = state != kQVAgentStateNoDaemon;
    m_standardButton->setEnabled(daemon && stored);
    m_customButton->setEnabled(daemon && stored);
    m_gsURLField->setEnabled(daemon && isCustom());
    setStatus(std::string());
    validateField();
}

void QVAGSEditor::validateField()
{
    if (!m_window)
        return;
    int32_t state = m_agent ? m_agent->state() : kQVAgentStateNoDaemon;
    bool daemon = state != kQVAgentStateNoDaemon;
    bool valid = isFieldValid();
    bool custom = isCustom();
    m_checkButton->setEnabled(custom && valid && daemon);
    // A success counts for the address it checked only: typing, or a state
    // change that put the stored address back, asks for a new check.
    bool checked = m_isSettingsChecked && !m_isChecking && addressInUse() == m_checkedAddress;
    bool ok = daemon && (m_standardButton->state() == kNUiStateOn || (custom && valid && checked));
    m_okButton->setEnabled(ok);
}

void QVAGSEditor::agentDidUpdateState(MQVAgent*)
{
    updateControlsState();
}

// MARK: - Actions

void QVAGSEditor::gsTypeAction(NUiControl*)
{
    NLogAction(kModule, this, "type.");
    bool custom = isCustom();
    m_gsURLField->setEnabled(custom);
    m_checkStatusLabel->setHidden(!custom);
    setStatus(std::string());
    m_isSettingsChecked = m_standardButton->state() == kNUiStateOn;
    validateField();
}

void QVAGSEditor::controlTextDidChange(NUiTextField*)
{
    setStatus(std::string());
    m_isSettingsChecked = false;
    validateField();
}

void QVAGSEditor::checkAction(NUiControl*)
{
    NLogAction(kModule, this, "check.");
    setStatus(gsEditorLocalized("Validating...", "[Mac] Cloud Server editor - label"));
    m_isChecking = true;
    validateField();
    m_checkingAddress = addressInUse();
    NSmartPtr<NURL> url;
    NURL::withString(gsEditorString(m_checkingAddress), url);
    if (!m_agent)
        return;
    m_agent->checkConnectivity(url, nullptr);
    m_agent->connectivityChecked.addWeak(this, &QVAGSEditor::checkGWURL, static_cast<NRunLoop*>(nullptr));
}

void QVAGSEditor::checkGWURL(NObject*, int32_t result)
{
    if (m_agent)
        m_agent->connectivityChecked.removeTarget(this);
    // A check started twice reaches the editor twice; the first answer
    // ends it.
    if (!m_isChecking) {
        NLog(kModule, this, 3, "check result %d with no check running: ignored.", result);
        return;
    }
    m_isChecking = false;
    std::string checked = std::exchange(m_checkingAddress, std::string());
    if (addressInUse() != checked) {
        NLog(kModule, this, 2, "check result %d is for an address changed since: not counted.", result);
        validateField();
        return;
    }
    const GSEditorResultText& text = gsEditorResultText(result);
    setStatus(gsEditorLocalized(text.text, text.comment));
    if (result == kQVAgentStateConnected) {
        m_isSettingsChecked = true;
        m_checkedAddress = checked;
    }
    validateField();
}

void QVAGSEditor::okAction(NUiControl*)
{
    NLogAction(kModule, this, "ok.");
    NSmartPtr<QVAgentSettings> settings;
    if (m_agent)
        m_agent->copySettings(settings);
    if (settings) {
        // Stored as checked, without the white space around it: the agent
        // takes the stored text as it is, and an untrimmed address would
        // silently send it to the built-in gateway.
        settings->setObjectForKey(gsEditorString(addressInUse()), kQVAgentSettingGSURL1New);
        // The trusted users were confirmed by the old gateway; the new one
        // confirms its own at registration.
        settings->setACL(nullptr);
        m_agent->applySettings(settings);
    }
    endSheet(kSheetCodeOK);
}

void QVAGSEditor::cancelAction(NUiControl*)
{
    NLogAction(kModule, this, "cancel.");
    endSheet(kSheetCodeCancel);
}

bool QVAGSEditor::doCommandBySelector(NUiTextField*, NString* command)
{
    std::string name = gsEditorText(command);
    if (name == kNUiCommandInsertNewline) {
        if (!m_okButton->isEnabled())
            return false;
        m_okButton->performClick();
        return true;
    }
    if (name == kNUiCommandCancelOperation) {
        m_cancelButton->performClick();
        return true;
    }
    return false;
}

void QVAGSEditor::endSheet(int64_t code)
{
    NSmartPtr<NUiWindow> window = m_window;
    if (NUiWindow* parent = window->sheetParent())
        parent->endSheet(window, code);
    // An ended sheet is done with: it leaves the application's windows.
    window->close();
}
