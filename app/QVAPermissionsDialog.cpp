#include "app/QVAPermissionsDialog.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/system/NAppSettings.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/DisplayStream.h"
#include "platform/capture/ScreenStream.h"
#include "platform/capture/Surface.h"
#include "platform/device/DeviceFacts.h"
#include "platform/display/WindowServer.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiHTMLView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiWindow.h"

#define kModule "PermsDialog"

// The page on the permissions the host needs; the build names it.
#ifndef ZU_PERMISSIONS_HELP_URL
#define ZU_PERMISSIONS_HELP_URL ""
#endif

namespace {

constexpr char kPermsFinder[] = "com.apple.finder";
constexpr char kPermsSystemEvents[] = "com.apple.systemevents";

// The window's layout, in points from its bottom left: five rows from the
// top, the help link under them, the switch and the button at the bottom.
constexpr double kPermsWidth = 640;
constexpr double kPermsHeight = 620;
constexpr double kPermsRowHeight = 100;
constexpr double kPermsFirstRowY = 500;
constexpr double kPermsHelpLinkY = 50;

QVAPermissionsTimerScheduler& permsTimerScheduler()
{
    static QVAPermissionsTimerScheduler scheduler;
    return scheduler;
}

NSmartPtr<NString> permsString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    if (!string)
        NString::withUTF8String("", string);
    return string;
}

std::string permsText(NString* string)
{
    return string ? string->stdString() : std::string();
}

std::string permsLocalized(const char* text, const char* comment)
{
    NSmartPtr<NString> localized;
    NLocalizedString(text, comment, localized);
    return permsText(localized);
}

// The localised text with every "%@" replaced by `value`; the text is
// never used as a format.
std::string permsFill(std::string text, const std::string& value)
{
    for (size_t at = text.find("%@"); at != std::string::npos; at = text.find("%@", at + value.size()))
        text.replace(at, 2, value);
    return text;
}

std::string permsEscapeHTML(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Whether the running system is that version or later. Asked of the
// machine each time (the shared device information keeps the version it
// read first).
bool permsSystemAtLeast(int32_t major, int32_t minor)
{
    NSmartPtr<vmac::DeviceFacts> facts;
    vmac::Machine::service(facts);
    // Without device facts the newest rules apply: ask the system.
    if (!facts)
        return true;
    int32_t running = 0, runningMinor = 0;
    facts->osVersion(&running, &runningMinor, nullptr);
    return running > major || (running == major && runningMinor >= minor);
}

// The privacy checks came with 10.14 (Accessibility, Microphone,
// Automation) and 10.15 (Screen Recording); before them every permission
// counts as granted.
bool permsHasPrivacyChecks()
{
    return permsSystemAtLeast(10, 14);
}

bool permsGranted(vmac::Permission permission)
{
    NSmartPtr<vmac::Permissions> permissions;
    vmac::Permissions::current(permissions);
    return !permissions || permissions->isGranted(permission);
}

void permsLabel(NUiWindow* window, const char* identifier, const NUiRect& frame, NSmartPtr<NUiLabel>& out)
{
    NUiLabel::create(permsString(identifier), out);
    out->setFrame(frame);
    window->addControl(out);
}

void permsButton(NUiWindow* window, const char* identifier, NUiButton::Type type, const NUiRect& frame,
    NSmartPtr<NUiButton>& out)
{
    NUiButton::create(permsString(identifier), type, out);
    out->setFrame(frame);
    window->addControl(out);
}

struct PermsRowOutlets {
    const char* label;
    const char* hint;
    const char* button;
};

} // namespace

// MARK: - Probes

bool QVAPermissionsDialog::haveScreenRecordingPermission()
{
    if (!permsSystemAtLeast(10, 15))
        return true;
    // The system's own preflight answer on every version that asks: a guess
    // from the names of other applications' windows would take a desktop
    // with no other window (a machine without a scene) for a refusal.
    return vmac::Permissions::screenRecordingAllowed();
}

bool QVAPermissionsDialog::haveAccessibilityPermission()
{
    if (!permsHasPrivacyChecks())
        return true;
    return permsGranted(vmac::Permission::Accessibility);
}

bool QVAPermissionsDialog::haveMicrophonePermission()
{
    if (!permsHasPrivacyChecks())
        return true;
    return permsGranted(vmac::Permission::Microphone);
}

bool QVAPermissionsDialog::haveAutomationPermission()
{
    if (!permsHasPrivacyChecks())
        return true;
    NSmartPtr<vmac::Permissions> permissions;
    vmac::Permissions::current(permissions);
    if (!permissions)
        return true;
    // Finder empties the trash, System Events runs the script: both are
    // needed, so the second is asked only when the first allows it.
    int32_t status = permissions->automationStatus(kPermsFinder);
    NLog(kModule, nullptr, 3, "AEDeterminePermissionToAutomateTarget(com.apple.finder) status: %d.", status);
    if (status == 0) {
        status = permissions->automationStatus(kPermsSystemEvents);
        NLog(kModule, nullptr, 3, "AEDeterminePermissionToAutomateTarget(com.apple.systemevents) status: %d.", status);
    }
    return status == 0;
}

bool QVAPermissionsDialog::haveFullDiskAccess()
{
    return permsGranted(vmac::Permission::FullDiskAccess);
}

// MARK: - Life cycle

void QVAPermissionsDialog::setTimerSchedulerForTesting(QVAPermissionsTimerScheduler scheduler)
{
    permsTimerScheduler() = std::move(scheduler);
}

void QVAPermissionsDialog::helpURL(NSmartPtr<NString>& out)
{
    out = permsString(ZU_PERMISSIONS_HELP_URL);
}

void QVAPermissionsDialog::initWithParams(NDictionary* params, NSmartPtr<QVAPermissionsDialog>& out)
{
    NSmartPtr<QVAPermissionsDialog> dialog(new QVAPermissionsDialog());
    auto flag = [params](const char* key) { return params && params->boolForKey(permsString(key)); };
    dialog->m_isQC = flag("isQC");
    dialog->m_haveScreenRecPerm = flag("screenRecPerm");
    dialog->m_haveAccessibilityPerm = flag("accessibilityPerm");
    dialog->m_haveMicrophonePerm = flag("microphonePerm");
    dialog->m_haveAutomationPerm = flag("automationPerm");
    dialog->m_haveDiskPerm = flag("diskPerm");
    dialog->m_isOpenedFromSettings = flag("isOpenedFromSettings");
    // Held weakly: an abandoned dialog goes, and its timer with it.
    NSmartPtr<NTimerCallback> callback = NTimerCallback::createWeak(dialog.get(), &QVAPermissionsDialog::updateTimerFired);
    if (permsTimerScheduler())
        permsTimerScheduler()(callback, kUpdateInterval, dialog->m_updateTimer);
    else
        NTimer::scheduledTimer(callback, true, nullptr, kUpdateInterval, dialog->m_updateTimer);
    out = dialog;
}

QVAPermissionsDialog::~QVAPermissionsDialog()
{
    stopUpdateTimer();
}

void QVAPermissionsDialog::stopUpdateTimer()
{
    if (m_updateTimer)
        m_updateTimer->invalidate();
}

NUiWindow* QVAPermissionsDialog::window()
{
    if (!m_window) {
        loadWindow();
        awakeFromNib();
    }
    return m_window.get();
}

void QVAPermissionsDialog::loadWindow()
{
    NUiWindow::create(permsString(kWindowIdentifier), m_window);
    m_window->setFrame({ 0, 0, kPermsWidth, kPermsHeight });
    m_window->setStyleMask(kNUiWindowTitled | kNUiWindowClosable);
    m_window->setController(this);
    m_window->willCloseList().addWeak(this, &QVAPermissionsDialog::windowWillClose);
    NUiWindow* window = m_window.get();

    struct Row {
        PermsRowOutlets names;
        NSmartPtr<NUiLabel>* label;
        NSmartPtr<NUiLabel>* hint;
        NSmartPtr<NUiButton>* button;
        void (QVAPermissionsDialog::*action)(NUiControl*);
    };
    // Top to bottom; the two rows quick-connect hides come last, so that
    // the help link moves up into their place.
    const Row rows[] = {
        { { "m_screenRecLabel", "m_screenRecHint", "m_screenRecButton" }, &m_screenRecLabel, &m_screenRecHint,
            &m_screenRecButton, &QVAPermissionsDialog::screenRecAcquireAction },
        { { "m_accessibilityLabel", "m_accessibilityHint", "m_accessibilityButton" }, &m_accessibilityLabel,
            &m_accessibilityHint, &m_accessibilityButton, &QVAPermissionsDialog::accessibilityAcquireAction },
        { { "m_microphoneLabel", "m_microphoneHint", "m_microphoneButton" }, &m_microphoneLabel, &m_microphoneHint,
            &m_microphoneButton, &QVAPermissionsDialog::microphoneAcquireAction },
        { { "m_automationLabel", "m_automationHint", "m_automationButton" }, &m_automationLabel, &m_automationHint,
            &m_automationButton, &QVAPermissionsDialog::automationAcquireAction },
        { { "m_diskLabel", "m_diskHint", "m_diskButton" }, &m_diskLabel, &m_diskHint, &m_diskButton,
            &QVAPermissionsDialog::diskAcquireAction },
    };
    double y = kPermsFirstRowY;
    for (const Row& row : rows) {
        permsLabel(window, row.names.label, { 20, y + 64, 400, 20 }, *row.label);
        permsLabel(window, row.names.hint, { 20, y + 8, 400, 52 }, *row.hint);
        permsButton(window, row.names.button, NUiButton::Type::Push, { 430, y + 30, 190, 28 }, *row.button);
        (*row.button)->setAction(NUiAction::createWeak(this, row.action));
        y -= kPermsRowHeight;
    }
    NUiHTMLView::create(permsString("m_helpLinkLabel"), m_helpLinkLabel);
    m_helpLinkLabel->setFrame({ 20, kPermsHelpLinkY, 600, 20 });
    window->addControl(m_helpLinkLabel);
    permsButton(window, "m_dontShowAgainSwitch", NUiButton::Type::Switch, { 20, 14, 300, 20 }, m_dontShowAgainSwitch);
    permsButton(window, "m_ignoreButton", NUiButton::Type::Push, { 520, 10, 100, 28 }, m_ignoreButton);
    m_ignoreButton->setAction(NUiAction::createWeak(this, &QVAPermissionsDialog::ignoreAction));
}

void QVAPermissionsDialog::awakeFromNib()
{
    NSmartPtr<NString> name;
    NUiApplication::shared()->localizedName(name);
    std::string appName = permsText(name);
    m_window->setTitle(permsString(permsLocalized("System permissions", "[Mac] System Permissions - window title")));

    const char* labelComment = "[Mac] System Permissions - label";
    const char* hintComment = "[Mac] System Permissions - hint; product name";
    struct Text {
        NUiLabel* label;
        NUiLabel* hint;
        const char* title;
        const char* explanation;
    };
    const Text texts[] = {
        { m_screenRecLabel, m_screenRecHint, "Screen Recording",
            "%@ requires the Screen Recording permission to access the screen of this Mac. Until the permission is "
            "granted, all remote control connections will be denied." },
        { m_accessibilityLabel, m_accessibilityHint, "Accessibility",
            "%@ requires the Accessibility permission to control this Mac. Until the permission is granted, all "
            "remote control connections will be in observe mode only." },
        { m_microphoneLabel, m_microphoneHint, "Microphone",
            "%@ requires the Microphone permission to capture the sound on this Mac. Until the permission is "
            "granted, you will not be able to hear the sound from this Mac." },
        { m_automationLabel, m_automationHint, "Automation",
            "%@ requires the Automation permission to empty trash on this Mac. Until the permission is granted, you "
            "will not be able to empty trash." },
        { m_diskLabel, m_diskHint, "Full Disk Access",
            "%@ requires the Full Disk Access permission to enable remote file transfer. Until the permission is "
            "granted, you will not be able to remotely back up or access any user or system files." },
    };
    for (const Text& text : texts) {
        text.label->setStringValue(permsString(permsLocalized(text.title, labelComment)));
        text.hint->setStringValue(permsString(permsFill(permsLocalized(text.explanation, hintComment), appName)));
    }

    NSmartPtr<NString> link;
    helpURL(link);
    std::string linkText = permsLocalized("Learn more about the required system permissions for remote desktop "
                                          "features",
        "[Mac] System Permissions - clickable link to online help");
    m_helpLinkLabel->setHTML(permsString("<a href=\"" + permsEscapeHTML(permsText(link)) + "\">"
        + permsEscapeHTML(linkText) + "</a>"));

    if (m_isQC) {
        for (NUiControl* control : std::initializer_list<NUiControl*> { m_automationLabel, m_automationHint,
                 m_automationButton, m_diskLabel, m_diskHint, m_diskButton, m_dontShowAgainSwitch })
            control->setHidden(true);
        m_helpLinkYConstraint = kQuickConnectLinkOffset;
        NUiRect frame = m_helpLinkLabel->frame();
        frame.y = kPermsHelpLinkY - m_helpLinkYConstraint;
        m_helpLinkLabel->setFrame(frame);
    }

    m_dontShowAgainSwitch->setTitle(permsString(permsLocalized("Do not show again", "[Mac] System Permissions - switch")));
    NSmartPtr<NAppSettings> store;
    NAppSettings::sharedInstance(store);
    bool doNotShow = store && store->boolForKey(permsString(kDoNotShowKey));
    m_dontShowAgainSwitch->setState(doNotShow ? kNUiStateOn : kNUiStateOff);

    const char* ignoreTitle = m_isOpenedFromSettings ? "Close" : "Ignore";
    m_ignoreButton->setTitle(permsString(permsLocalized(ignoreTitle, "[Mac] System Permissions - button")));
    updateControlsState();
}

// MARK: - State

void QVAPermissionsDialog::updateControlsState()
{
    if (!m_window)
        return;
    struct Row {
        NUiButton* button;
        bool granted;
        const char* request;
    };
    const Row rows[] = {
        { m_screenRecButton, m_haveScreenRecPerm, "Request Screen Recording permission" },
        { m_accessibilityButton, m_haveAccessibilityPerm, "Request Accessibility permission" },
        { m_microphoneButton, m_haveMicrophonePerm, "Request Microphone permission" },
        { m_automationButton, m_haveAutomationPerm, "Request Automation permission" },
        { m_diskButton, m_haveDiskPerm, "Request Full Disk Access permission" },
    };
    for (const Row& row : rows) {
        if (row.granted)
            row.button->setTitle(permsString(permsLocalized("Permission is granted",
                "[Mac] System Permissions - disabled button")));
        else
            row.button->setTitle(permsString(permsLocalized(row.request, "[Mac] System Permissions - button")));
        row.button->setEnabled(!row.granted);
    }
}

void QVAPermissionsDialog::closeIfAllPermissions()
{
    bool needed = m_haveScreenRecPerm && m_haveAccessibilityPerm && m_haveMicrophonePerm
        && (m_haveDiskPerm || m_isQC);
    if (!needed || m_isOpenedFromSettings)
        return;
    NLog(kModule, this, 3, "all needed permissions granted: closing.");
    stopUpdateTimer();
    if (m_window)
        m_window->close();
}

void QVAPermissionsDialog::updateMicrophonePerm()
{
    m_haveMicrophonePerm = haveMicrophonePermission();
    updateControlsState();
    closeIfAllPermissions();
}

void QVAPermissionsDialog::updateAutomationPerm()
{
    m_haveAutomationPerm = haveAutomationPermission();
    updateControlsState();
    closeIfAllPermissions();
}

void QVAPermissionsDialog::updateTimerFired(NTimer*)
{
    // Screen recording takes effect only after a restart of the process,
    // and automation and disk access change through their own buttons: the
    // two that can change at any time are asked again.
    m_haveAccessibilityPerm = haveAccessibilityPermission();
    m_haveMicrophonePerm = haveMicrophonePermission();
    updateControlsState();
    closeIfAllPermissions();
}

void QVAPermissionsDialog::windowWillClose(NUiWindow*)
{
    // A dialog nobody sees has nothing to re-check.
    stopUpdateTimer();
}

// MARK: - Actions

void QVAPermissionsDialog::screenRecAcquireAction(NUiControl*)
{
    NLogAction(kModule, this, "acquire: screen capture.");
    // Asking the system for the screen is what makes it prompt; the answer
    // itself is of no use here.
    if (permsSystemAtLeast(13, 0)) {
        vmac::ShareableContent::get([](vmac::ShareableContent*, int32_t, const std::string&) {});
    } else {
        NSmartPtr<vmac::WindowServer> server;
        vmac::WindowServer::current(server);
        NSmartPtr<vmac::DisplayStream> stream;
        vmac::DisplayStream::create(server ? server->mainDisplayID() : 0, 1, 1, vmac::kPixelFormatBGRA,
            vmac::DisplayStreamProperties {}, vmac::DispatchQueue::completions(),
            [](vmac::DisplayStreamFrameStatus, uint64_t, vmac::Surface*, vmac::DisplayStreamUpdate*) {}, stream);
    }
    countClick(m_screenRecClickCount, kScreenCapturePane);
}

void QVAPermissionsDialog::accessibilityAcquireAction(NUiControl*)
{
    NLogAction(kModule, this, "acquire: accessibility.");
    NSmartPtr<vmac::Permissions> permissions;
    vmac::Permissions::current(permissions);
    if (permissions)
        permissions->promptForAccessibility();
}

void QVAPermissionsDialog::microphoneAcquireAction(NUiControl*)
{
    NLogAction(kModule, this, "acquire: microphone.");
    NSmartPtr<vmac::Permissions> permissions;
    vmac::Permissions::current(permissions);
    if (permissions && permsHasPrivacyChecks()) {
        // The answer comes on the system's queue: only a weak call crosses
        // back to the main thread, so a dialog gone meanwhile is not touched.
        NSmartPtr<NSelector> update = NSelectorWeak(this, &QVAPermissionsDialog::updateMicrophonePerm);
        const void* self = this;
        permissions->requestMicrophoneAccess([update, self](bool granted) {
            NLog(kModule, self, 3, "microphone access granted: %d.", granted ? 1 : 0);
            if (granted)
                NPerformOnMainThread(update, false);
        });
    }
    countClick(m_microphoneClickCount, kMicrophonePane);
}

void QVAPermissionsDialog::automationAcquireAction(NUiControl*)
{
    NLogAction(kModule, this, "acquire: automation.");
    NSmartPtr<vmac::Permissions> permissions;
    vmac::Permissions::current(permissions);
    struct Target {
        const char* name;
        const char* bundle;
    };
    for (const Target& target : { Target { "Finder", kPermsFinder }, Target { "System Events", kPermsSystemEvents } }) {
        NLog(kModule, this, 3, "trying to send AE to %s.", target.name);
        // tell application "<name>" / get properties of windows / end tell
        int32_t status = permissions ? permissions->sendAppleEvent(target.bundle) : 0;
        if (status != 0)
            NLog(kModule, this, 3, "AS execution error: %s",
                ("Not authorized to send Apple events to " + std::string(target.name) + ". ("
                    + std::to_string(status) + ")")
                    .c_str());
    }
    updateAutomationPerm();
    countClick(m_automationClickCount, kAutomationPane);
}

void QVAPermissionsDialog::diskAcquireAction(NUiControl*)
{
    NLogAction(kModule, this, "acquire: full disk access.");
    NUiApplication::shared()->openURL(permsString(kFullDiskAccessPane));
}

void QVAPermissionsDialog::ignoreAction(NUiControl*)
{
    NLogAction(kModule, this, "ignore.");
    NSmartPtr<NAppSettings> store;
    NAppSettings::sharedInstance(store);
    if (store) {
        if (m_dontShowAgainSwitch && m_dontShowAgainSwitch->state() == kNUiStateOn)
            store->setBoolForKey(true, permsString(kDoNotShowKey));
        else
            store->removeObjectForKey(permsString(kDoNotShowKey));
        NResult written = store->synchronize();
        if (written.failed())
            NLog(kModule, this, 1, "the settings could not be written: %d.", written.m_code);
    }
    if (m_window)
        m_window->close();
}

void QVAPermissionsDialog::countClick(int64_t& counter, const char* pane)
{
    if (++counter < kClicksBeforeHelp)
        return;
    counter = 0;
    if (!m_window)
        return;
    NSmartPtr<NUiAlert> alert;
    NUiAlert::create(alert);
    alert->setStyle(NUiAlert::Style::Informational);
    alert->setMessageText(permsString(permsLocalized("Not working?", "[Mac] System Permissions alert - title")));
    alert->setInformativeText(
        permsString(permsLocalized("Proceed to Security & Privacy:", "[Mac] System Permissions alert - text")));
    alert->addButton(permsString(permsLocalized("Open System preferences", "[Mac] System Permissions alert - button")));
    // Set before showing: nobody there to ask answers the sheet at once.
    std::string showing = std::exchange(m_helpSheetPane, pane);
    if (!alert->beginSheetModalForWindow(m_window,
            NUiAlertCompletion::createWeak(this, &QVAPermissionsDialog::helpSheetDidEnd))) {
        NLog(kModule, this, 3, "a sheet is showing already: no help sheet.");
        m_helpSheetPane = showing;
    }
}

void QVAPermissionsDialog::helpSheetDidEnd(NUiAlert*, int64_t)
{
    // Whatever the answer: the only button leads to the pane.
    NUiApplication::shared()->openURL(permsString(m_helpSheetPane));
}
