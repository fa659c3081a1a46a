#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/thread/NTimer.h"

class NDictionary;
class NString;
class NUiAlert;
class NUiButton;
class NUiControl;
class NUiHTMLView;
class NUiLabel;
class NUiWindow;

// Makes the dialog's repeating re-check timer: the main loop's NTimer, or a
// test's clock.
using QVAPermissionsTimerScheduler
    = std::function<void(NSmartPtr<NTimerCallback> callback, double interval, NSmartPtr<NTimer>& out)>;

// The "System permissions" window: one row per privacy permission the host
// needs (Screen Recording to capture the screen, Accessibility to inject the
// viewer's input, Microphone to capture the sound, Automation of Finder and
// System Events to empty the trash, Full Disk Access for file transfer),
// each with its label, a hint and a button that asks the system for it or
// says it is granted. Every third click on a request button offers the
// matching pane of the system's settings. Accessibility and microphone are
// probed again every second; the window closes itself once everything it
// needs is granted, unless the person opened it from the settings.
//
// In quick-connect mode the Automation and Full Disk Access rows and the
// "Do not show again" switch are hidden, and neither is required.
//
// The class probes can be asked without a dialog. Main thread only, except
// the probes, which any thread may call.
class QVAPermissionsDialog : public NObject {
    N_CLASS(QVAPermissionsDialog, NObject)
public:
    static constexpr char kWindowIdentifier[] = "PermissionsDialog";
    // The settings store's key of the "Do not show again" switch.
    static constexpr char kDoNotShowKey[] = "doNotShowPermsDialog";
    static constexpr double kUpdateInterval = 1.0;
    // A request button's clicks that bring up the "Not working?" sheet.
    static constexpr int64_t kClicksBeforeHelp = 3;
    // How far the help link moves up when the two quick-connect rows hide.
    static constexpr double kQuickConnectLinkOffset = -200;

    // The System Settings panes the dialog opens.
    static constexpr char kScreenCapturePane[]
        = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    static constexpr char kMicrophonePane[]
        = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    static constexpr char kAutomationPane[]
        = "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
    static constexpr char kFullDiskAccessPane[]
        = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

    static bool haveScreenRecordingPermission();
    static bool haveAccessibilityPermission();
    static bool haveMicrophonePermission();
    static bool haveAutomationPermission();
    static bool haveFullDiskAccess();

    // Booleans by key ("isQC", "screenRecPerm", "accessibilityPerm",
    // "microphonePerm", "automationPerm", "diskPerm",
    // "isOpenedFromSettings"; absent reads false). The re-check timer starts
    // here; the window is built on first use.
    static void initWithParams(NDictionary* params, NSmartPtr<QVAPermissionsDialog>& out);
    ~QVAPermissionsDialog() override;

    NUiWindow* window();
    void awakeFromNib();
    void updateControlsState();

    void screenRecAcquireAction(NUiControl* sender);
    void accessibilityAcquireAction(NUiControl* sender);
    void microphoneAcquireAction(NUiControl* sender);
    void automationAcquireAction(NUiControl* sender);
    void diskAcquireAction(NUiControl* sender);
    void ignoreAction(NUiControl* sender);

    void updateMicrophonePerm();
    void updateAutomationPerm();
    void closeIfAllPermissions();
    void updateTimerFired(NTimer* timer);

    bool isUpdateTimerRunning() const { return m_updateTimer && m_updateTimer->isValid(); }
    double helpLinkYConstraint() const { return m_helpLinkYConstraint; }
    // The address the help link opens.
    static void helpURL(NSmartPtr<NString>& out);

    // Replaces the timer the next dialogs start (empty: the main loop's).
    static void setTimerSchedulerForTesting(QVAPermissionsTimerScheduler scheduler);

private:
    QVAPermissionsDialog() = default;
    void loadWindow();
    void windowWillClose(NUiWindow* window);
    void stopUpdateTimer();
    // Counts a click on a request button and, at the third, offers the
    // system's settings pane.
    void countClick(int64_t& counter, const char* pane);
    void helpSheetDidEnd(NUiAlert* alert, int64_t code);

    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiLabel> m_screenRecLabel, m_screenRecHint;
    NSmartPtr<NUiButton> m_screenRecButton;
    NSmartPtr<NUiLabel> m_accessibilityLabel, m_accessibilityHint;
    NSmartPtr<NUiButton> m_accessibilityButton;
    NSmartPtr<NUiLabel> m_diskLabel, m_diskHint;
    NSmartPtr<NUiButton> m_diskButton;
    NSmartPtr<NUiLabel> m_automationLabel, m_automationHint;
    NSmartPtr<NUiButton> m_automationButton;
    NSmartPtr<NUiLabel> m_microphoneLabel, m_microphoneHint;
    NSmartPtr<NUiButton> m_microphoneButton;
    NSmartPtr<NUiHTMLView> m_helpLinkLabel;
    NSmartPtr<NUiButton> m_dontShowAgainSwitch;
    NSmartPtr<NUiButton> m_ignoreButton;
    double m_helpLinkYConstraint = 0;

    bool m_isQC = false;
    bool m_haveScreenRecPerm = false;
    bool m_haveAccessibilityPerm = false;
    bool m_haveMicrophonePerm = false;
    bool m_haveAutomationPerm = false;
    bool m_haveDiskPerm = false;
    bool m_isOpenedFromSettings = false;
    int64_t m_screenRecClickCount = 0;
    int64_t m_microphoneClickCount = 0;
    int64_t m_automationClickCount = 0;
    NSmartPtr<NTimer> m_updateTimer;
    // The pane the "Not working?" sheet showing now opens when it ends.
    std::string m_helpSheetPane;
};
