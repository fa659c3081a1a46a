#include "app/QVQSettingsEditor.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NHostEndpoint.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/net/NSocketConnector.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/qv/QVKeyStrings.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NThread.h"
#include "agent/MQVAgent.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "app/QVAAccessCodeTextFieldFormatter.h"
#include "app/QVAGSEditor.h"
#include "app/QVAPortFieldFormatter.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiPopUpButton.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiToolbar.h"
#include "platform/ui/NUiWindow.h"

#define kModule "Settings"

// The host the proxy check reaches through the proxy, on port 443: any
// HTTPS host the proxy can reach serves; the build names one.
#ifndef ZU_PROXY_CHECK_HOST
#define ZU_PROXY_CHECK_HOST ""
#endif

namespace {

constexpr char kSettingsNormalText[] = "controlTextColor";
constexpr char kSettingsDisabledText[] = "disabledControlTextColor";

struct SettingsExpiration {
    const char* text;
    int32_t seconds;
};

constexpr SettingsExpiration kSettingsExpirations[] = {
    { "1 hour", kQVAccessCodeExpiresAfterOneHour },
    { "6 hours", kQVAccessCodeExpiresAfterSixHours },
    { "1 day", kQVAccessCodeExpiresAfterOneDay },
    { "1 week", kQVAccessCodeExpiresAfterOneWeek },
    { "Never", kQVAccessCodeNeverExpires },
};

std::string& settingsCheckHost()
{
    static std::string host = ZU_PROXY_CHECK_HOST;
    return host;
}

int64_t& settingsCheckPort()
{
    static int64_t port = QVQSettingsEditor::kProxyCheckPort;
    return port;
}

double& settingsCheckSeconds()
{
    static double seconds = QVQSettingsEditor::kProxyCheckSeconds;
    return seconds;
}

NSmartPtr<NString> settingsString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    if (!string)
        NString::emptyString(string);
    return string;
}

NSmartPtr<NString> settingsEmpty()
{
    NSmartPtr<NString> empty;
    NString::emptyString(empty);
    return empty;
}

NSmartPtr<NString> settingsLocalized(const char* text, const char* comment)
{
    NSmartPtr<NString> localized;
    NLocalizedString(text, comment, localized);
    return localized;
}

NSmartPtr<NString> settingsFieldText(NUiTextField* field)
{
    NSmartPtr<NString> value;
    field->stringValue(value);
    return value ? value : settingsEmpty();
}

bool settingsFieldEmpty(NUiTextField* field)
{
    return settingsFieldText(field)->length() == 0;
}

void settingsSetColor(NUiLabel* label, const char* color)
{
    label->setTextColor(settingsString(color));
}

// Turns `on` on and the other buttons of its group off, as a click would.
void settingsSelectRadio(NUiButton* on, std::initializer_list<NUiButton*> group)
{
    for (NUiButton* button : group)
        button->setState(button == on ? kNUiStateOn : kNUiStateOff);
}

} // namespace

QVQSettingsEditor::QVQSettingsEditor(MQVAgent* agent, QVQSettingsEditorDelegate* delegate)
    : m_agent(agent)
{
    if (delegate)
        delegate->primaryObject()->weakReference(m_delegate);
    for (NSmartPtr<NString>* text : { &m_proxyLastCustomAddress, &m_proxyLastCustomPort, &m_proxyLastCustomUsername,
             &m_proxyLastCustomPassword })
        *text = settingsEmpty();
}

void QVQSettingsEditor::initWithAgent(MQVAgent* agent, QVQSettingsEditorDelegate* delegate,
    NSmartPtr<QVQSettingsEditor>& out)
{
    NSmartPtr<QVQSettingsEditor> editor(new QVQSettingsEditor(agent, delegate));
    // Queued to the main loop even when fired on it, and dropped once the
    // window's controller is gone.
    if (agent)
        agent->stateChanged.addWeak(editor.get(), &QVQSettingsEditor::agentDidUpdateState, static_cast<NRunLoop*>(nullptr));
    out = editor;
}

QVQSettingsEditor::~QVQSettingsEditor()
{
    NLog(kModule, this, 3, "dealloc.");
    if (m_agent)
        m_agent->stateChanged.removeTarget(this);
    cancelProxyCheck();
}

void QVQSettingsEditor::setProxyCheckTargetForTesting(const std::string& host, int64_t port, double seconds)
{
    settingsCheckHost() = host.empty() ? std::string(ZU_PROXY_CHECK_HOST) : host;
    settingsCheckPort() = host.empty() ? kProxyCheckPort : port;
    settingsCheckSeconds() = host.empty() ? kProxyCheckSeconds : seconds;
}


NUiWindow* QVQSettingsEditor::window()
{
    if (!m_window) {
        loadWindow();
        awakeFromNib();
    }
    return m_window.get();
}

const char* QVQSettingsEditor::shownPane() const
{
    return m_shownPane ? m_shownPane->name : "";
}

// MARK: - The window

void QVQSettingsEditor::loadWindow()
{
    NUiWindow::create(settingsString(kWindowIdentifier), m_window);
    m_window->setFrame({ 0, 0, m_accessCodePane.width, m_accessCodePane.height });
    m_window->setStyleMask(kNUiWindowTitled | kNUiWindowClosable | kNUiWindowMiniaturizable);
    m_window->setController(this);
    m_window->willCloseList().addWeak(this, &QVQSettingsEditor::windowWillClose);

    NUiToolbar::create(NSTR("m_toolbar"), m_toolbar);
    m_toolbar->addItem(settingsString(kAccessCodeItem), nullptr);
    m_toolbar->addItem(settingsString(kNetworkItem), nullptr);
    m_toolbar->setAction(NUiAction::createWeak(this, &QVQSettingsEditor::toolbarAction));
    m_window->addControl(m_toolbar);

    loadAccessCodePane();
    loadNetworkPane();
}

// Frames are the window description's, within each pane's content.
void QVQSettingsEditor::loadAccessCodePane()
{
    std::vector<NSmartPtr<NUiControl>>& controls = m_accessCodePane.controls;
    auto label = [&](const char* name, const NUiRect& frame, NSmartPtr<NUiLabel>& out) {
        NUiLabel::create(settingsString(name), out);
        out->setFrame(frame);
        controls.emplace_back(out.get());
    };
    auto radio = [&](const char* name, const NUiRect& frame, NSmartPtr<NUiButton>& out) {
        NUiButton::create(settingsString(name), NUiButton::Type::Radio, out);
        out->setGroup(NSTR("accessCodeMode"));
        out->setFrame(frame);
        out->setAction(NUiAction::createWeak(this, &QVQSettingsEditor::accessCodeModeAction));
        controls.emplace_back(out.get());
    };
    label("m_accessCodeLabel", { 20, 150, 120, 17 }, m_accessCodeLabel);
    radio("m_accessCodeAutoButton", { 150, 148, 310, 20 }, m_accessCodeAutoButton);
    label("m_accessCodeExpirationLabel", { 170, 118, 120, 17 }, m_accessCodeExpirationLabel);
    NUiPopUpButton::create(NSTR("m_accessCodeExpirationSelector"), m_accessCodeExpirationSelector);
    m_accessCodeExpirationSelector->setFrame({ 295, 113, 165, 26 });
    m_accessCodeExpirationSelector->setAction(
        NUiAction::createWeak(this, &QVQSettingsEditor::accessCodeExpirationAction));
    controls.emplace_back(m_accessCodeExpirationSelector.get());
    radio("m_accessCodeCustomButton", { 150, 80, 310, 20 }, m_accessCodeCustomButton);
    // Masked like every other place the custom code is typed.
    NUiTextField::create(NSTR("m_accessCodeCustomField"), NUiTextField::Style::Secure, m_accessCodeCustomField);
    m_accessCodeCustomField->setFrame({ 170, 48, 200, 22 });
    m_accessCodeCustomField->setFormatter(NMakeObject<QVAAccessCodeTextFieldFormatter>().get());
    m_accessCodeCustomField->setTextDidChange(
        NUiTextDidChange::createWeak(this, &QVQSettingsEditor::controlTextDidChange));
    m_accessCodeCustomField->setAction(NUiAction::createWeak(this, &QVQSettingsEditor::accessCodeCustomAction));
    controls.emplace_back(m_accessCodeCustomField.get());
    NUiButton::create(NSTR("m_accessCodeCustomSetButton"), NUiButton::Type::Push, m_accessCodeCustomSetButton);
    m_accessCodeCustomSetButton->setFrame({ 380, 44, 80, 30 });
    m_accessCodeCustomSetButton->setAction(
        NUiAction::createWeak(this, &QVQSettingsEditor::accessCodeCustomSetAction));
    controls.emplace_back(m_accessCodeCustomSetButton.get());
}

void QVQSettingsEditor::loadNetworkPane()
{
    std::vector<NSmartPtr<NUiControl>>& controls = m_networkPane.controls;
    auto label = [&](const char* name, const NUiRect& frame, NSmartPtr<NUiLabel>& out) {
        NUiLabel::create(settingsString(name), out);
        out->setFrame(frame);
        controls.emplace_back(out.get());
    };
    auto button = [&](const char* name, const NUiRect& frame, void (QVQSettingsEditor::*action)(NUiControl*),
                      NSmartPtr<NUiButton>& out) {
        NUiButton::create(settingsString(name), NUiButton::Type::Push, out);
        out->setFrame(frame);
        out->setAction(NUiAction::createWeak(this, action));
        controls.emplace_back(out.get());
    };
    auto radio = [&](const char* name, int64_t tag, const NUiRect& frame, NSmartPtr<NUiButton>& out) {
        NUiButton::create(settingsString(name), NUiButton::Type::Radio, out);
        out->setGroup(NSTR("proxyType"));
        out->setTag(tag);
        out->setFrame(frame);
        out->setAction(NUiAction::createWeak(this, &QVQSettingsEditor::proxyTypeAction));
        controls.emplace_back(out.get());
    };
    auto field = [&](const char* name, NUiTextField::Style style, const NUiRect& frame, NSmartPtr<NUiTextField>& out) {
        NUiTextField::create(settingsString(name), style, out);
        out->setFrame(frame);
        out->setTextDidChange(NUiTextDidChange::createWeak(this, &QVQSettingsEditor::controlTextDidChange));
        out->setAction(NUiAction::createWeak(this, &QVQSettingsEditor::proxyParamAction));
        controls.emplace_back(out.get());
    };
    label("m_proxyTypeLabel", { 20, 282, 120, 17 }, m_proxyTypeLabel);
    radio("m_systemProxyButton", kProxyTypeSystem, { 150, 280, 350, 20 }, m_systemProxyButton);
    radio("m_httpProxyButton", kProxyTypeHTTPS, { 150, 256, 350, 20 }, m_httpProxyButton);
    radio("m_socksProxyButton", kProxyTypeSOCKS, { 150, 232, 350, 20 }, m_socksProxyButton);
    label("m_proxyAddressLabel", { 20, 200, 120, 17 }, m_proxyAddressLabel);
    field("m_proxyAddressField", NUiTextField::Style::Plain, { 150, 197, 350, 22 }, m_proxyAddressField);
    label("m_proxyPortLabel", { 20, 170, 120, 17 }, m_proxyPortLabel);
    field("m_proxyPortField", NUiTextField::Style::Plain, { 150, 167, 80, 22 }, m_proxyPortField);
    label("m_proxyUsernameLabel", { 20, 140, 120, 17 }, m_proxyUsernameLabel);
    field("m_proxyUsernameField", NUiTextField::Style::Plain, { 150, 137, 350, 22 }, m_proxyUsernameField);
    label("m_proxyPasswordLabel", { 20, 110, 120, 17 }, m_proxyPasswordLabel);
    field("m_proxyPasswordField", NUiTextField::Style::Secure, { 150, 107, 350, 22 }, m_proxyPasswordField);
    button("m_proxyCheckButton", { 146, 66, 120, 30 }, &QVQSettingsEditor::proxyCheckAction, m_proxyCheckButton);
    label("m_proxyCheckStatusLabel", { 270, 72, 145, 17 }, m_proxyCheckStatusLabel);
    button("m_proxyApplyButton", { 420, 66, 80, 30 }, &QVQSettingsEditor::proxyApplyAction, m_proxyApplyButton);
    label("m_gsLabel", { 20, 26, 120, 17 }, m_gsLabel);
    label("m_gsCurrentLabel", { 150, 26, 260, 17 }, m_gsCurrentLabel);
    button("m_gsSetButton", { 420, 20, 80, 30 }, &QVQSettingsEditor::gsSetAction, m_gsSetButton);
}

void QVQSettingsEditor::awakeFromNib()
{
    m_proxyPortField->setFormatter(NMakeObject<QVAPortFieldFormatter>().get());
    localizeThis();
    m_toolbar->setSelectedItemIdentifier(settingsString(kAccessCodeItem));
    switchToPane(&m_accessCodePane);
    m_accessCodeAutoButton->setTag(0);
    m_accessCodeCustomButton->setTag(1);
    for (const SettingsExpiration& expiration : kSettingsExpirations)
        m_accessCodeExpirationSelector->addItem(
            settingsLocalized(expiration.text, "[Mac] Settings - expiration time selector"), expiration.seconds);
    loadAccessCodeSettings();
    loadProxySettings();
    // Last, so that a window opened with no background process shows its
    // proxy controls disabled rather than as the loaded proxy left them.
    updateControlsState();
}

void QVQSettingsEditor::localizeThis()
{
    m_window->setTitle(settingsLocalized("Preferences", "[Mac] Settings - window title"));
    const char* itemComment = "[Mac] Settings - toolbar item";
    for (const auto& [item, text] : { std::pair { kAccessCodeItem, "Access code" }, std::pair { kNetworkItem, "Network" } }) {
        NSmartPtr<NString> label = settingsLocalized(text, itemComment);
        m_toolbar->setItemLabel(settingsString(item), label);
        m_toolbar->setItemPaletteLabel(settingsString(item), label);
    }
    const char* labelComment = "[Mac] Settings - label";
    const char* radioComment = "[Mac] Settings - radio button";
    const char* buttonComment = "[Mac] Settings - button";
    m_accessCodeLabel->setStringValue(settingsLocalized("Mode:", labelComment));
    m_accessCodeAutoButton->setTitle(settingsLocalized("Auto-generated code", radioComment));
    m_accessCodeExpirationLabel->setStringValue(settingsLocalized("Expiration time:", labelComment));
    m_accessCodeCustomButton->setTitle(settingsLocalized("Custom access code", radioComment));
    // The field is as wide as its placeholder in the window description;
    // the model has no text metrics to size it by, so only the text is set.
    m_accessCodeCustomField->setPlaceholder(
        settingsLocalized("at least four characters long", "[Mac] Settings - placeholder"));
    m_accessCodeCustomField->setStringValue(settingsEmpty());
    m_accessCodeCustomSetButton->setTitle(settingsLocalized("Set", buttonComment));
    m_proxyTypeLabel->setStringValue(settingsLocalized("Proxy:", labelComment));
    // On this system the first choice stands for the environment's proxy
    // settings; the text is the product's own.
    m_systemProxyButton->setTitle(settingsLocalized("macOS proxy settings", radioComment));
    m_httpProxyButton->setTitle(settingsLocalized("Custom HTTPS proxy", radioComment));
    m_socksProxyButton->setTitle(settingsLocalized("Custom SOCKS5 proxy", radioComment));
    m_proxyAddressLabel->setStringValue(settingsLocalized("Address:", labelComment));
    m_proxyPortLabel->setStringValue(settingsLocalized("Port:", labelComment));
    m_proxyUsernameLabel->setStringValue(settingsLocalized("Username:", labelComment));
    m_proxyPasswordLabel->setStringValue(settingsLocalized("Password:", labelComment));
    m_proxyCheckButton->setTitle(settingsLocalized("Check proxy", buttonComment));
    m_proxyApplyButton->setTitle(settingsLocalized("Apply", buttonComment));
    m_gsLabel->setStringValue(settingsLocalized("Gateway:", labelComment));
    m_gsSetButton->setTitle(settingsLocalized("Change", buttonComment));
}

// MARK: - State

void QVQSettingsEditor::agentDidUpdateState(MQVAgent*)
{
    updateControlsState();
}

void QVQSettingsEditor::updateControlsState()
{
    if (!m_window)
        return;
    updateProxyControlsState();

    NSmartPtr<QVAgentSettings> settings;
    if (m_agent)
        m_agent->copySettings(settings);
    NSmartPtr<NString> stored;
    if (settings)
        settings->stringForKey(kQVAgentSettingGSURL1New, stored);
    NSmartPtr<NString> standard;
    QVAGSEditor::standardAddress(m_agent, standard);
    // Only the built-in address counts as standard here, not the cloud's
    // second address the gateway sheet also accepts.
    if (!stored)
        m_gsCurrentLabel->setStringValue(NSTR("xxxxxx"));
    else if (NIsEqual(stored, standard))
        m_gsCurrentLabel->setStringValue(settingsLocalized("Morvane Cloud", "[Mac] Settings - label"));
    else
        m_gsCurrentLabel->setStringValue(settingsLocalized("Custom", "[Mac] Settings - label"));
}

void QVQSettingsEditor::updateProxyControlsState()
{
    int32_t state = m_agent ? m_agent->state() : kQVAgentStateNoDaemon;
    if (state == kQVAgentStateNoDaemon) {
        for (NUiLabel* label : { m_proxyTypeLabel.get(), m_proxyAddressLabel.get(), m_proxyPortLabel.get(),
                 m_proxyUsernameLabel.get(), m_proxyPasswordLabel.get(), m_proxyCheckStatusLabel.get() })
            settingsSetColor(label, kSettingsDisabledText);
        for (NUiControl* control : std::initializer_list<NUiControl*> { m_systemProxyButton, m_httpProxyButton,
                 m_socksProxyButton, m_proxyAddressField, m_proxyPortField, m_proxyUsernameField,
                 m_proxyPasswordField, m_proxyCheckButton })
            control->setEnabled(false);
        m_proxyAddressField->setPlaceholder(nullptr);
        m_proxyPortField->setPlaceholder(nullptr);
    } else {
        settingsSetColor(m_proxyTypeLabel, kSettingsNormalText);
        settingsSetColor(m_proxyCheckStatusLabel, kSettingsNormalText);
        for (NUiButton* button : { m_systemProxyButton.get(), m_httpProxyButton.get(), m_socksProxyButton.get() })
            button->setEnabled(true);
        // What the fields held and was not applied gives way to the stored
        // settings.
        loadProxySettings();
    }
    m_proxyApplyButton->setEnabled(false);
}

// MARK: - Panes

void QVQSettingsEditor::toolbarAction(NUiControl*)
{
    NSmartPtr<NString> selected;
    m_toolbar->selectedItemIdentifier(selected);
    unsigned long tag = 0;
    for (uint64_t i = 0; i < m_toolbar->itemCount(); ++i) {
        NSmartPtr<NString> item;
        m_toolbar->itemIdentifier(i, item);
        if (NIsEqual(item, selected))
            tag = static_cast<unsigned long>(i);
    }
    NLogAction(kModule, this, "toolbar: %lu.", tag);
    switchToPane(tag == 0 ? &m_accessCodePane : &m_networkPane);
}

void QVQSettingsEditor::switchToPane(Pane* pane)
{
    if (pane == &m_networkPane)
        setProxyStatus(nullptr);
    if (m_shownPane) {
        for (const NSmartPtr<NUiControl>& control : m_shownPane->controls)
            m_window->removeControl(control->identifier());
    }
    // The model's window has no decoration, so its frame is the pane's
    // content rectangle. The window keeps its top edge and its horizontal
    // centre.
    NUiRect old = m_window->frame();
    NUiRect frame { old.x - (pane->width - old.width) * 0.5, old.y - (pane->height - old.height), pane->width,
        pane->height };
    m_window->setFrame(frame);
    for (const NSmartPtr<NUiControl>& control : pane->controls)
        m_window->addControl(control);
    m_shownPane = pane;
}

// MARK: - Access-code pane

void QVQSettingsEditor::loadAccessCodeSettings()
{
    NSmartPtr<QVAgentSettings> settings;
    if (m_agent)
        m_agent->copySettings(settings);
    QVAgentAccessCodeSettings info;
    if (settings)
        info = settings->accessCodeInfo();
    if (info.m_mode == kQVAccessCodeModeAutomatic) {
        settingsSelectRadio(m_accessCodeAutoButton, { m_accessCodeAutoButton, m_accessCodeCustomButton });
        m_accessCodeExpirationSelector->selectItemWithTag(info.m_expirationTimeout);
    } else {
        // Custom, and also the "disabled" mode this window does not offer.
        // A stored custom code is only a hash: the field starts empty.
        settingsSelectRadio(m_accessCodeCustomButton, { m_accessCodeAutoButton, m_accessCodeCustomButton });
        m_accessCodeCustomField->setStringValue(settingsEmpty());
    }
    validateAccessCodeControls();
}

void QVQSettingsEditor::validateAccessCodeControls()
{
    if (m_accessCodeAutoButton->state() == kNUiStateOn) {
        settingsSelectRadio(m_accessCodeAutoButton, { m_accessCodeAutoButton, m_accessCodeCustomButton });
        settingsSetColor(m_accessCodeExpirationLabel, kSettingsNormalText);
        m_accessCodeExpirationSelector->setEnabled(true);
        m_accessCodeCustomField->setEnabled(false);
        m_accessCodeCustomSetButton->setEnabled(false);
        return;
    }
    if (m_accessCodeCustomButton->state() == kNUiStateOn) {
        settingsSelectRadio(m_accessCodeCustomButton, { m_accessCodeAutoButton, m_accessCodeCustomButton });
        settingsSetColor(m_accessCodeExpirationLabel, kSettingsDisabledText);
        m_accessCodeExpirationSelector->setEnabled(false);
        m_accessCodeCustomField->setEnabled(true);
        // Counted in UTF-16 units, as the agent counts them.
        m_accessCodeCustomSetButton->setEnabled(settingsFieldText(m_accessCodeCustomField)->length() >= 4);
    }
}

void QVQSettingsEditor::saveAccessCodeSettings()
{
    NSmartPtr<QVAgentSettings> settings;
    if (m_agent)
        m_agent->copySettings(settings);
    if (!settings)
        return;
    QVAgentAccessCodeSettings info = settings->accessCodeInfo();
    if (m_accessCodeAutoButton->state() == kNUiStateOn) {
        info.m_mode = kQVAccessCodeModeAutomatic;
        info.m_expirationTimeout = int32_t(m_accessCodeExpirationSelector->selectedTag());
        // Without a hash the agent makes a new code.
        info.m_accessCodeHash = nullptr;
    } else {
        NSmartPtr<NString> code = settingsFieldText(m_accessCodeCustomField);
        // Never a code shorter than four characters, whoever asks.
        if (code->length() < 4) {
            NLog(kModule, this, 1, "custom access code shorter than four characters: not set.");
            return;
        }
        info.m_mode = kQVAccessCodeModeCustom;
        info.m_expirationTimeout = kQVAccessCodeNeverExpires;
        hashAccessCode(code, info.m_accessCodeHash);
    }
    info.m_lastUpdateTS = 0;
    settings->setAccessCodeInfo(info);
    m_agent->applySettings(settings);
}

void QVQSettingsEditor::accessCodeModeAction(NUiControl* sender)
{
    NLogAction(kModule, this, "access code mode: %ld.", long(sender ? sender->tag() : -1));
    validateAccessCodeControls();
    // A custom code waits for "Set"; the model has no keyboard focus to
    // move to its field.
    if (m_accessCodeAutoButton->state() == kNUiStateOn)
        saveAccessCodeSettings();
}

void QVQSettingsEditor::accessCodeExpirationAction(NUiControl*)
{
    NLogAction(kModule, this, "access code expiration time: %ld", long(m_accessCodeExpirationSelector->selectedTag()));
    saveAccessCodeSettings();
}

void QVQSettingsEditor::accessCodeCustomAction(NUiControl*)
{
    NLogAction(kModule, this, "access code custom field.");
    validateAccessCodeControls();
    if (!m_accessCodeCustomSetButton->isEnabled())
        return;
    saveAccessCodeSettings();
    m_accessCodeCustomSetButton->setEnabled(false);
}

void QVQSettingsEditor::accessCodeCustomSetAction(NUiControl*)
{
    NLogAction(kModule, this, "access code custom field set.");
    saveAccessCodeSettings();
    m_accessCodeCustomSetButton->setEnabled(false);
}

// MARK: - Proxy

bool QVQSettingsEditor::isCustomProxy() const
{
    return m_httpProxyButton->state() == kNUiStateOn || m_socksProxyButton->state() == kNUiStateOn;
}

void QVQSettingsEditor::setProxyStatus(NString* text)
{
    m_proxyCheckStatusLabel->setStringValue(text ? text : settingsEmpty().get());
}

void QVQSettingsEditor::loadProxySettings()
{
    NSmartPtr<QVAgentSettings> settings;
    if (m_agent)
        m_agent->copySettings(settings);
    NSmartPtr<NString> mode;
    if (settings)
        settings->proxyMode(mode);
    bool socks = NIsEqual(mode, kQVAgentProxyModeCustom);
    if (!socks && !NIsEqual(mode, kQVAgentProxyModeHTTP)) {
        for (NSmartPtr<NString>* text : { &m_proxyLastCustomAddress, &m_proxyLastCustomPort,
                 &m_proxyLastCustomUsername, &m_proxyLastCustomPassword })
            *text = settingsEmpty();
        settingsSelectRadio(m_systemProxyButton, { m_systemProxyButton, m_httpProxyButton, m_socksProxyButton });
        selectProxyType(kProxyTypeSystem);
        return;
    }
    auto stored = [&](NString* key, NSmartPtr<NString>& out) {
        settings->stringForKey(key, out);
        if (!out)
            out = settingsEmpty();
    };
    stored(kQVAgentProxyHost, m_proxyLastCustomAddress);
    stored(kQVAgentProxyUsername, m_proxyLastCustomUsername);
    stored(kQVAgentProxyPassword, m_proxyLastCustomPassword);
    // A stored port that is no port shows as an empty field, which asks for
    // one before anything can be applied.
    int32_t port = settings->intForKey(kQVAgentProxyPort);
    m_proxyLastCustomPort = port >= 1 && port <= 65535 ? settingsString(std::to_string(port)) : settingsEmpty();
    NUiButton* on = socks ? m_socksProxyButton.get() : m_httpProxyButton.get();
    settingsSelectRadio(on, { m_systemProxyButton, m_httpProxyButton, m_socksProxyButton });
    selectProxyType(socks ? kProxyTypeSOCKS : kProxyTypeHTTPS);
}

void QVQSettingsEditor::selectProxyType(int32_t type)
{
    if (type == kProxyTypeSystem) {
        for (NUiTextField* field : { m_proxyAddressField.get(), m_proxyPortField.get(), m_proxyUsernameField.get(),
                 m_proxyPasswordField.get() })
            field->setStringValue(settingsEmpty());
        m_proxyAddressField->setPlaceholder(settingsEmpty());
        m_proxyPortField->setPlaceholder(settingsEmpty());
    } else {
        m_proxyAddressField->setStringValue(m_proxyLastCustomAddress);
        m_proxyPortField->setStringValue(m_proxyLastCustomPort);
        m_proxyUsernameField->setStringValue(m_proxyLastCustomUsername);
        m_proxyPasswordField->setStringValue(m_proxyLastCustomPassword);
        NSmartPtr<NString> required = settingsLocalized("required", "[Mac] App Settings - address placeholder");
        m_proxyAddressField->setPlaceholder(required);
        m_proxyPortField->setPlaceholder(required);
    }
    setProxyStatus(nullptr);
    validateProxyControls();
}

void QVQSettingsEditor::validateProxyControls()
{
    bool custom = isCustomProxy();
    bool checking = isCheckingProxy();
    bool editable = custom && !checking;
    for (NUiLabel* label :
        { m_proxyAddressLabel.get(), m_proxyPortLabel.get(), m_proxyUsernameLabel.get(), m_proxyPasswordLabel.get() })
        settingsSetColor(label, editable ? kSettingsNormalText : kSettingsDisabledText);
    for (NUiTextField* field : { m_proxyAddressField.get(), m_proxyPortField.get(), m_proxyUsernameField.get(),
             m_proxyPasswordField.get() })
        field->setEnabled(editable);
    bool missing = custom && (settingsFieldEmpty(m_proxyAddressField) || settingsFieldEmpty(m_proxyPortField));
    m_proxyCheckButton->setEnabled(custom && !missing && !checking);
    m_proxyApplyButton->setEnabled(m_proxySettingsChanged && !missing);
}

void QVQSettingsEditor::proxyTypeAction(NUiControl* sender)
{
    int64_t type = sender ? sender->tag() : kProxyTypeSystem;
    NLogAction(kModule, this, "proxy type: %ld.", long(type));
    m_proxySettingsChanged = true;
    selectProxyType(int32_t(type));
    if (isCheckingProxy()) {
        // Its result, whenever it comes, is for a type no longer chosen.
        cancelProxyCheck();
        setProxyStatus(nullptr);
        validateProxyControls();
    }
}

void QVQSettingsEditor::controlTextDidChange(NUiTextField* field)
{
    if (field == m_accessCodeCustomField.get()) {
        validateAccessCodeControls();
        return;
    }
    NSmartPtr<NString>* property = nullptr;
    if (field == m_proxyAddressField.get())
        property = &m_proxyLastCustomAddress;
    else if (field == m_proxyPortField.get())
        property = &m_proxyLastCustomPort;
    else if (field == m_proxyUsernameField.get())
        property = &m_proxyLastCustomUsername;
    else if (field == m_proxyPasswordField.get())
        property = &m_proxyLastCustomPassword;
    if (!property)
        return;
    *property = settingsFieldText(field);
    m_proxySettingsChanged = true;
    validateProxyControls();
}

void QVQSettingsEditor::proxyParamAction(NUiControl*)
{
    NLogAction(kModule, this, "proxy parameter.");
    if (m_proxyCheckButton->isEnabled())
        proxyCheckAction(m_proxyCheckButton);
}

void QVQSettingsEditor::proxyApplyAction(NUiControl*)
{
    NLogAction(kModule, this, "proxy apply.");
    m_proxyApplyButton->setEnabled(false);
    saveProxySettings();
}

void QVQSettingsEditor::saveProxySettings()
{
    NSmartPtr<QVAgentSettings> settings;
    if (m_agent)
        m_agent->copySettings(settings);
    if (!settings)
        return;
    if (isCustomProxy()) {
        bool socks = m_socksProxyButton->state() == kNUiStateOn;
        settings->setObjectForKey(socks ? kQVAgentProxyModeCustom : kQVAgentProxyModeHTTP, kQVAgentProxyMode);
        settings->setObjectForKey(settingsFieldText(m_proxyAddressField), kQVAgentProxyHost);
        settings->setIntForKey(m_proxyPortField->intValue(), kQVAgentProxyPort);
        settings->setObjectForKey(settingsFieldText(m_proxyUsernameField), kQVAgentProxyUsername);
        settings->setObjectForKey(settingsFieldText(m_proxyPasswordField), kQVAgentProxyPassword);
    } else {
        // The custom proxy's host, port and credentials stay stored.
        settings->setObjectForKey(kQVAgentProxyModeNone, kQVAgentProxyMode);
    }
    m_agent->applySettings(settings);
}

void QVQSettingsEditor::currentProxySettings(NSmartPtr<NProxySettings>& out)
{
    out = nullptr;
    if (!isCustomProxy()) {
        NProxySettings::newInstance(out);
        return;
    }
    bool socks = m_socksProxyButton->state() == kNUiStateOn;
    NSmartPtr<NProxyInfo> proxy;
    NProxyInfo::create(socks ? NSTR("socks") : NSTR("https"), settingsFieldText(m_proxyAddressField),
        m_proxyPortField->intValue(), settingsFieldText(m_proxyUsernameField), settingsFieldText(m_proxyPasswordField),
        proxy);
    NSmartPtr<NProxySettingsCustom> list = NMakeObject<NProxySettingsCustom>();
    list->addProxy(proxy);
    out = list.get();
}

// MARK: - Proxy check

void QVQSettingsEditor::cancelProxyCheck()
{
    if (!m_proxyChecker)
        return;
    m_proxyChecker->cancel();
    m_proxyChecker = nullptr;
}

void QVQSettingsEditor::proxyCheckAction(NUiControl*)
{
    NLogAction(kModule, this, "proxy check.");
    cancelProxyCheck();
    NSmartPtr<NProxySettings> settings;
    currentProxySettings(settings);
    NSmartPtr<NProxyInfo> proxy;
    if (settings)
        settings->proxyFor(NSTR("https"), proxy);
    NSmartPtr<NSocketConnector> connector;
    NSocketConnector::create(connector);
    connector->setProxy(proxy);
    m_proxyChecker = connector;
    setProxyStatus(settingsLocalized("Checking...", "[Mac] App Settings - proxy status label"));
    validateProxyControls();
    // A registered thread keeps the controller alive while it runs and is
    // cancelled (its connect with it) if the application ends first.
    NSmartPtr<NThread> thread;
    NThread::create(NSelectorWithTarget::create(this, &QVQSettingsEditor::proxyCheckerThread, connector.get(),
                        settingsString(settingsCheckHost()).get(), settingsCheckPort(), settingsCheckSeconds()),
        "SettingsProxyCheck", true, thread);
    thread->addCancellable(connector.get());
    thread->start();
}

// On the check's own thread: touches only the connector and the endpoint it
// makes, and hands the result to the main loop.
void QVQSettingsEditor::proxyCheckerThread(NSocketConnector* connector, NString* host, int64_t port, double seconds)
{
    NLog(kModule, this, 3, "checker thread started.");
    NSmartPtr<NHostEndpoint> endpoint;
    NHostEndpoint::create(host, port, endpoint);
    NResult result = connector->connect(endpoint, nullptr, seconds);
    // Connected is all the check asks: the connection is closed at once.
    if (result.m_code == kNResultOK)
        connector->cancel();
    // Even a cancelled check goes back to the main loop, reporting nothing
    // there, so that the controller is never let go of on this thread.
    NPerformOnMainThread(
        NSelectorWithTarget::create(this, &QVQSettingsEditor::proxyCheckDone, connector, int32_t(result.m_code)), false);
    NLog(kModule, this, 3, "checker thread done.");
}

void QVQSettingsEditor::proxyCheckDone(NSocketConnector* connector, int32_t result)
{
    // Cancelled, or replaced by a new check or a change of the proxy type
    // after it had finished: nobody asks for this result any more.
    if (result == kNResultCancelled || !connector || connector != m_proxyChecker.get()) {
        NLog(kModule, this, 3, "proxy check result %d no longer wanted.", result);
        return;
    }
    m_proxyCheckResult = result;
    NLog(kModule, this, 3, "proxy check done, result: %s (%d).", NResultText(result), result);
    m_proxyChecker = nullptr;
    if (result == kNResultOK) {
        setProxyStatus(settingsLocalized("The proxy settings are valid.", "[Mac] App Settings - proxy status label"));
    } else {
        NSmartPtr<NString> message;
        QVKeyStrings::errorMessage(result, nullptr, message);
        setProxyStatus(message);
    }
    validateProxyControls();
}

// MARK: - Gateway and closing

void QVQSettingsEditor::gsSetAction(NUiControl*)
{
    NLogAction(kModule, this, "GS set.");
    // The editor of a sheet still up stays: its buttons answer to it. A new
    // one takes its place only once its own sheet shows.
    NSmartPtr<QVAGSEditor> editor;
    QVAGSEditor::initWithAgent(m_agent, editor);
    if (!m_window->beginSheet(editor->window(),
            NUiSheetCompletion::createWeak(this, &QVQSettingsEditor::gsEditorDidEnd))) {
        NLog(kModule, this, 1, "gateway sheet could not be shown.");
        return;
    }
    m_gsEditor = editor;
}

void QVQSettingsEditor::gsEditorDidEnd(NUiWindow*, int64_t code)
{
    NLog(kModule, this, 3, "GS editor done: %d.", int(code));
    m_gsEditor = nullptr;
}

void QVQSettingsEditor::windowWillClose(NUiWindow*)
{
    NSmartPtr<QVQSettingsEditor> protectedThis(this);
    // Nobody is left to see a check's result.
    cancelProxyCheck();
    // A check's thread may keep the controller a little longer than its
    // owner keeps the agent: a closed window lets go of the agent now.
    if (m_agent) {
        m_agent->stateChanged.removeTarget(this);
        m_agent = nullptr;
    }
    NSmartPtr<NObject> owner;
    if (m_delegate)
        m_delegate->get(owner);
    if (auto* delegate = NCast<QVQSettingsEditorDelegate>(owner.get()))
        delegate->editorDidClose();
}
