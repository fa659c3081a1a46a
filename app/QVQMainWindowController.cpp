#include "app/QVQMainWindowController.h"

#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "agent/MQVAgent.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "app/MQVQApplicationDelegate.h"
#include "app/QVAColor.h"
#include "app/QVAConnectionsInformer.h"
#include "app/QVQBackgroundView.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiImageView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiPasteboard.h"
#include "platform/ui/NUiWindow.h"

#define kModule "MainWindow"

namespace {

NSmartPtr<NString> mainString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

std::string mainText(NString* string)
{
    return string ? string->stdString() : std::string();
}

NSmartPtr<NString> mainLocalized(const char* text, const char* comment)
{
    NSmartPtr<NString> localized;
    NLocalizedString(text, comment, localized);
    return localized;
}

void mainLabel(const char* identifier, NUiWindow* window, const NUiRect& frame, NSmartPtr<NUiLabel>& out)
{
    NUiLabel::create(mainString(identifier), out);
    out->setFrame(frame);
    window->addControl(out);
}

void mainImageButton(const char* identifier, const char* image, NUiWindow* window, const NUiRect& frame,
    NSmartPtr<NUiButton>& out)
{
    NUiButton::create(mainString(identifier), NUiButton::Type::Image, out);
    out->setImageName(mainString(image));
    out->setFrame(frame);
    window->addControl(out);
}

std::string mainDescription(MQVAgent* agent)
{
    if (!agent)
        return "(null)";
    NSmartPtr<NString> description;
    MObject::description(agent, description);
    return description ? mainText(description) : std::string("(null)");
}

} // namespace

QVQMainWindowController::QVQMainWindowController()
{
    m_backgroundView = NMakeObject<QVQBackgroundView>();
}

QVQMainWindowController::~QVQMainWindowController()
{
    // The settings window edits this controller's agent: it goes first.
    if (m_settingsEditor) {
        NSmartPtr<QVQSettingsEditor> editor = m_settingsEditor;
        m_settingsEditor = nullptr;
        editor->window()->close();
    }
    if (m_observingAppearance) {
        NSmartPtr<NNotificationCenter> center;
        NNotificationCenter::defaultCenter(center);
        center->removeObserver(this, nullptr, nullptr);
    }
    if (m_agent) {
        m_agent->stateChanged.removeTarget(this);
        m_agent->agentFailed.removeTarget(this);
    }
    if (m_cloudIDField)
        NUiApplication::shared()->setStatusLine(nullptr);
}

void QVQMainWindowController::create(NSmartPtr<QVQMainWindowController>& out)
{
    out = NSmartPtr<QVQMainWindowController>(new QVQMainWindowController());
}

void QVQMainWindowController::localizedName(NSmartPtr<NString>& out)
{
    NUiApplication::shared()->localizedName(out);
}

NUiWindow* QVQMainWindowController::window()
{
    if (!m_window) {
        loadWindow();
        awakeFromNib();
    }
    return m_window.get();
}

void QVQMainWindowController::loadWindow()
{
    // The window's layout: the banner across the top, three rows of a label
    // and its field, the copy button beside the access code, and the two
    // picture buttons in the footer strip. The copy button comes after the
    // three rows in the key-view order, so that the id, the code and the
    // status read together; its picture is described as what it does.
    NUiWindow::create(mainString(kWindowIdentifier), m_window);
    m_window->setFrame({ 0, 0, 420, 260 });
    m_window->setStyleMask(kNUiWindowTitled | kNUiWindowClosable | kNUiWindowMiniaturizable);
    m_window->setController(this);
    NUiWindow* window = m_window.get();

    NUiImageView::create(NSTR("m_bannerView"), m_bannerView);
    m_bannerView->setFrame({ 0, 260 - m_bannerHeight, m_bannerWidth, m_bannerHeight });
    window->addControl(m_bannerView);
    mainLabel("m_cloudIDLabel", window, { 20, 160, 120, 17 }, m_cloudIDLabel);
    mainLabel("m_cloudIDField", window, { 150, 160, 200, 17 }, m_cloudIDField);
    mainLabel("m_accessCodeLabel", window, { 20, 130, 120, 17 }, m_accessCodeLabel);
    mainLabel("m_accessCodeField", window, { 150, 130, 200, 17 }, m_accessCodeField);
    mainLabel("m_statusLabel", window, { 20, 100, 120, 17 }, m_statusLabel);
    mainLabel("m_statusField", window, { 150, 100, 250, 17 }, m_statusField);
    mainImageButton("m_accessCodeCopyButton", "CopyTemplate", window, { 360, 128, 20, 20 }, m_accessCodeCopyButton);
    m_accessCodeCopyButton->setAccessibilityDescription(mainLocalized("Copy", "[Mac] QC Main Window - button"));
    mainImageButton("m_settingsButton", "SettingsTemplate", window, { 10, 9, 20, 20 }, m_settingsButton);
    mainImageButton("m_helpButton", "HelpTemplate", window, { 390, 9, 20, 20 }, m_helpButton);

    m_accessCodeCopyButton->setAction(NUiAction::createWeak(this, &QVQMainWindowController::accessCodeCopyAction));
    m_settingsButton->setAction(NUiAction::createWeak(this, &QVQMainWindowController::settingsAction));
    m_helpButton->setAction(NUiAction::createWeak(this, &QVQMainWindowController::helpAction));
}

void QVQMainWindowController::awakeFromNib()
{
    localizeThis();
    if (!m_observingAppearance) {
        NSmartPtr<NNotificationCenter> center;
        NNotificationCenter::defaultCenter(center);
        center->addObserver(NNotificationCallback::createWeak(this, &QVQMainWindowController::appearanceDidChange),
            NSTR(kNUiAppearanceDidChangeNotification), nullptr);
        m_observingAppearance = true;
    }
    updateBanner();
    agentDidUpdateState(m_agent);
}

void QVQMainWindowController::localizeThis()
{
    NSmartPtr<NString> name;
    localizedName(name);
    m_window->setTitle(name);
    m_cloudIDLabel->setStringValue(mainLocalized("Computer ID:", "[Mac] QC Main Window - label"));
    m_accessCodeLabel->setStringValue(mainLocalized("Access code:", "[Mac] QC Main Window - label"));
    m_statusLabel->setStringValue(mainLocalized("Status:", "[Mac] QC MQain Window - label"));
    m_settingsButton->setAccessibilityDescription(mainLocalized("Preferences", "[Mac] QC Main Window - button"));
    m_helpButton->setAccessibilityDescription(mainLocalized("Help", "[Mac] QC Main Window - button"));
}

void QVQMainWindowController::setAgent(MQVAgent* agent)
{
    NLog(kModule, this, 3, "setting agent to: %s.", mainDescription(agent).c_str());
    if (m_agent) {
        if (m_agent->isStarted()) {
            NLog(kModule, this, 3, "stopping old agent: %s {%p}.", mainDescription(m_agent).c_str(),
                static_cast<void*>(m_agent.get()));
            m_agent->stop();
        }
        m_agent->stateChanged.removeTarget(this);
        m_agent->agentFailed.removeTarget(this);
    }
    // The settings window holds the agent without a reference: it does not
    // outlive the agent it edits.
    if (m_settingsEditor && agent != m_agent.get()) {
        NSmartPtr<QVQSettingsEditor> editor = m_settingsEditor;
        editor->window()->close();
        m_settingsEditor = nullptr;
    }
    m_agent = agent;
    if (m_agent) {
        // Queued to the main loop even when fired on it: the window is
        // rewritten on a later turn, from the agent's state at that time.
        m_agent->stateChanged.addWeak(this, &QVQMainWindowController::agentDidUpdateState, static_cast<NRunLoop*>(nullptr));
        m_agent->agentFailed.addWeak(this, &QVQMainWindowController::agentDidFailWithResult,
            static_cast<NRunLoop*>(nullptr));
    }
    agentDidUpdateState(m_agent);
}

void QVQMainWindowController::updateConnectionsInformer()
{
    if (!m_connectionsInformer) {
        QVAConnectionsInformer::initWithAgent(m_agent, m_connectionsInformer);
        m_connectionsInformer->window();
    }
    m_connectionsInformer->updateState();
    NSmartPtr<NArray> clients;
    m_connectionsInformer->clients(clients);
    if (clients && clients->count() > 0) {
        NLog(kModule, this, 3, "showing informer window.");
        m_connectionsInformer->window()->orderFront();
    } else {
        NLog(kModule, this, 3, "hiding informer window.");
        m_connectionsInformer->window()->orderOut();
    }
}

void QVQMainWindowController::setField(NUiLabel* field, NString* text)
{
    if (field)
        field->setStringValue(text);
}

void QVQMainWindowController::agentDidUpdateState(MQVAgent*)
{
    NSmartPtr<QVQMainWindowController> protectedThis(this);
    updateConnectionsInformer();
    NSmartPtr<NArray> clients;
    m_connectionsInformer->clients(clients);
    uint64_t clientCount = clients ? clients->count() : 0;

    int32_t state = m_agent ? m_agent->state() : kQVAgentStateNoConnection;
    NSmartPtr<QVAgentSettings> settings;
    if (m_agent)
        m_agent->copySettings(settings);

    const char* statusComment = "[Mac] QC Main Window - status label";
    auto unreachable = [&](const char* logLine, const char* idText, const char* codeText, const char* status,
                           const char* comment) {
        NLog(kModule, this, 3, "%s", logLine);
        setField(m_cloudIDField, mainString(idText));
        setField(m_accessCodeField, mainString(codeText));
        setField(m_statusField, mainLocalized(status, comment));
    };
    switch (state) {
    case kQVAgentStateNoConnection:
        unreachable("connection state: NO CONNECTION.", "------", "----", "No connection", statusComment);
        break;
    case kQVAgentStateConnecting:
        unreachable("connection state: CONNECTING.", "------", "----", "Connecting...", statusComment);
        break;
    case kQVAgentStateConnected: {
        NLog(kModule, this, 3, "connection state: CONNECTED.");
        NSmartPtr<NString> computerId;
        m_agent->copyComputerId(computerId);
        if (!computerId)
            computerId = mainLocalized("N/A", "[Mac] QC Main Window - no machineID");
        setField(m_cloudIDField, computerId);
        QVAgentAccessCodeSettings info;
        if (settings)
            info = settings->accessCodeInfo();
        NSmartPtr<NString> code;
        if (info.m_mode == kQVAccessCodeModeCustom)
            code = mainLocalized("custom", "[Mac] QC Main Window - access code disabled label; custom access code");
        else if (info.m_accessCode && info.m_accessCode->length() > 0)
            code = info.m_accessCode;
        else
            code = mainLocalized("off", "[Mac] QC Main Window - access code disabled label");
        setField(m_accessCodeField, code);
        setField(m_statusField,
            clientCount > 0 ? mainLocalized("A remote user is connected.", statusComment)
                            : mainLocalized("Ready for connection", statusComment));
        break;
    }
    case kQVAgentStateUpgradeRequired: {
        unreachable("connection state: UPDATE REQUIRED.", "xxxxxx", "xxxx", "Upgrade required", statusComment);
        NSmartPtr<NString> appName;
        localizedName(appName);
        std::string message = mainText(mainLocalized("%@ is outdated", "[Mac] QC Main Window - alert title; product name"));
        std::string informative = mainText(mainLocalized("Update %@.", "[Mac] QC Main Window - alert message; product name"));
        for (std::string* text : { &message, &informative }) {
            size_t at = text->find("%@");
            if (at != std::string::npos)
                text->replace(at, 2, mainText(appName));
        }
        NSmartPtr<NUiAlert> alert;
        NUiAlert::createClassic(mainString(message), mainLocalized("OK", ""), NSTR(""), NSTR(""),
            mainString(informative), alert);
        NUiApplication::shared()->activateIgnoringOtherApps(true);
        alert->runModal();
        break;
    }
    case kQVAgentStateServerError:
        unreachable("connection state: SERVER ERROR.", "xxxxxx", "xxxx", "Server error", statusComment);
        break;
    case kQVAgentStateSSLError:
        unreachable("connection state: SSL ERROR.", "xxxxxx", "xxxx", "SSL error", statusComment);
        break;
    case kQVAgentStateProxyError:
        unreachable("connection state: PROXY ERROR.", "xxxxxx", "xxxx", "Proxy error", statusComment);
        break;
    case kQVAgentStateStopped:
        unreachable("connection state: STOPPED.", "------", "----", "Turned off", "Main Window - status label");
        break;
    case kQVAgentStateNoDaemon:
        unreachable("connection state: NO DAEMON.", "------", "----", "Waiting for the background process...",
            statusComment);
        break;
    default:
        break;
    }

    NSmartPtr<NString> passwordType;
    if (settings)
        settings->stringForKey(kQVAgentSettingsPasswordType, passwordType);
    bool disabled = passwordType && mainText(passwordType) == "disabled";
    NSmartPtr<NString> helpURL;
    if (m_applicationDelegate)
        m_applicationDelegate->copyHelpURL(helpURL);
    if (m_settingsButton)
        m_settingsButton->setEnabled(!disabled);
    if (m_helpButton)
        m_helpButton->setEnabled(helpURL && helpURL->length() > 0);
    if (m_accessCodeCopyButton)
        m_accessCodeCopyButton->setEnabled(state == kQVAgentStateConnected && settings
            && settings->accessCodeMode() == kQVAccessCodeModeAutomatic);
    publishStatusLine();
}

// The application's status line carries the window's three rows, so that
// people see the id, the code and the status whichever window is in front,
// and with this one closed.
void QVQMainWindowController::publishStatusLine()
{
    if (!m_cloudIDField)
        return;
    std::string line;
    for (const auto& [label, field] : { std::pair { m_cloudIDLabel.get(), m_cloudIDField.get() },
             std::pair { m_accessCodeLabel.get(), m_accessCodeField.get() },
             std::pair { m_statusLabel.get(), m_statusField.get() } }) {
        NSmartPtr<NString> caption, value;
        label->stringValue(caption);
        field->stringValue(value);
        line += (line.empty() ? "" : " | ") + mainText(caption) + " " + mainText(value);
    }
    NUiApplication::shared()->setStatusLine(mainString(line));
}

void QVQMainWindowController::agentDidFailWithResult(MQVAgent*, int32_t result)
{
    NSmartPtr<QVQMainWindowController> protectedThis(this);
    NLog(kModule, this, 1, "agent failed with result: %d.", result);
    std::string format = mainText(
        mainLocalized("Error: %d.\nApplication must be restarted.", "[Mac] QC Main Window - alert message"));
    size_t at = format.find("%d");
    if (at != std::string::npos)
        format.replace(at, 2, std::to_string(result));
    NSmartPtr<NUiAlert> alert;
    NUiAlert::createClassic(mainLocalized("Error", "[Mac] QC Main Window - alert title"),
        mainLocalized("Restart", "[Mac] QC Main Window - alert button"), NSTR(""), NSTR(""), mainString(format), alert);
    alert->runModal();
    if (m_applicationDelegate)
        m_applicationDelegate->restartApp();
}

void QVQMainWindowController::helpAction(NUiControl* sender)
{
    NLogAction(kModule, this, "help.");
    if (m_applicationDelegate)
        m_applicationDelegate->helpAction(sender);
}

void QVQMainWindowController::accessCodeCopyAction(NUiControl*)
{
    NLogAction(kModule, this, "access code copy.");
    NSmartPtr<NString> computerId, code;
    m_cloudIDField->stringValue(computerId);
    m_accessCodeField->stringValue(code);
    std::string text
        = mainText(mainLocalized("Computer ID: %@, Access code: %@", "[Mac] QC Main Window - copy to clipboard format"));
    for (NString* value : { computerId.get(), code.get() }) {
        size_t at = text.find("%@");
        if (at != std::string::npos)
            text.replace(at, 2, mainText(value));
    }
    // The machine's general pasteboard: on a shared desktop, its clipboard,
    // where the person's other programs and the viewers' clipboards find it.
    NUiApplication* application = NUiApplication::shared();
    NUiPasteboard* pasteboard = application->pasteboard();
    bool copied = pasteboard->clearContents() > 0 && pasteboard->setString(mainString(text));
    if (!copied) {
        NLog(kModule, this, kNLogLevelWarn, "the access code could not be copied.");
        application->postNotice(mainString("Copy failed: the clipboard cannot be written"));
        return;
    }
    application->postNotice(mainString("Computer ID and access code copied to the clipboard"));
}

void QVQMainWindowController::settingsAction(NUiControl*)
{
    NLogAction(kModule, this, "settings.");
    NSmartPtr<QVAgentSettings> settings;
    if (m_agent)
        m_agent->copySettings(settings);
    NSmartPtr<NString> passwordType;
    if (settings)
        settings->stringForKey(kQVAgentSettingsPasswordType, passwordType);
    if (passwordType && mainText(passwordType) == "disabled") {
        NSmartPtr<NString> name;
        localizedName(name);
        NSmartPtr<NUiAlert> alert;
        NUiAlert::create(alert);
        alert->setStyle(NUiAlert::Style::Informational);
        alert->setMessageText(name);
        alert->setInformativeText(
            mainLocalized("Configuration changes are disabled.", "[Mac] QC Main Window - alert"));
        alert->addButton(mainLocalized("OK", ""));
        alert->beginSheetModalForWindow(window(), nullptr);
        return;
    }
    // An open settings window is brought back to the middle of the screen
    // rather than made twice.
    if (!m_settingsEditor)
        QVQSettingsEditor::initWithAgent(m_agent, this, m_settingsEditor);
    m_settingsEditor->window()->center();
    m_settingsEditor->window()->makeKeyAndOrderFront();
    NUiApplication::shared()->activateIgnoringOtherApps(true);
}

void QVQMainWindowController::editorDidClose()
{
    NLog(kModule, this, 3, "settings editor done.");
    m_settingsEditor = nullptr;
}

void QVQMainWindowController::showPreferences()
{
    settingsAction(nullptr);
}

void QVQMainWindowController::updateBanner()
{
    NUiApplication* application = NUiApplication::shared();
    double width = 0, height = 0;
    if (!application->imageSize(NSTR("Banner"), &width, &height))
        return;
    const char* name = "Banner";
    bool dark = QVAColor::isDarkTheme();
    double darkWidth = 0, darkHeight = 0;
    if (dark && application->imageSize(NSTR("BannerDark"), &darkWidth, &darkHeight)) {
        name = "BannerDark";
        width = darkWidth;
        height = darkHeight;
    }
    if (!m_bannerView)
        return;
    m_bannerView->setImageName(mainString(name));
    m_bannerWidth = width;
    m_bannerHeight = height;
    NUiRect frame = m_bannerView->frame();
    m_bannerView->setFrame({ frame.x, frame.maxY() - height, width, height });
}

void QVQMainWindowController::appearanceDidChange(NNotification*)
{
    updateBanner();
}
