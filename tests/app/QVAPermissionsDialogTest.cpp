// The permissions dialog over the virtual Mac: the probes against the
// scenario and the system version, the rows and buttons for each mode, the
// one-second re-check on a clock the test advances, the requests reaching
// the system's prompts, the "Not working?" sheet on every third click, and
// the Ignore button's stored choice.

#include "app/QVAPermissionsDialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NAppSettings.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiHTMLView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiWindow.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/NLogCapture.h"

using namespace apptest;

namespace {

constexpr const char* kDialog = QVAPermissionsDialog::kWindowIdentifier;

// Fires the dialog's timers when the test moves its time on. The timers
// are real NTimers that never come due on their own, so invalidation works
// as it does for the dialog's own.
class TestTimerClock {
public:
    void install()
    {
        QVAPermissionsDialog::setTimerSchedulerForTesting(
            [this](NSmartPtr<NTimerCallback> callback, double interval, NSmartPtr<NTimer>& out) {
                NTimer::scheduledTimer(callback, true, nullptr, 1e9, out);
                m_timers.push_back({ callback, interval, m_now + interval, out });
            });
    }
    static void uninstall() { QVAPermissionsDialog::setTimerSchedulerForTesting(nullptr); }

    void advance(double seconds)
    {
        double until = m_now + seconds;
        for (;;) {
            Timer* next = nullptr;
            for (Timer& timer : m_timers) {
                if (timer.timer->isValid() && timer.due <= until + 1e-9 && (!next || timer.due < next->due))
                    next = &timer;
            }
            if (!next)
                break;
            m_now = next->due;
            next->due += next->interval;
            NSmartPtr<NTimerCallback> callback = next->callback;
            NSmartPtr<NTimer> timer = next->timer;
            callback->invoke(timer);
        }
        m_now = until;
    }
    double interval(size_t index) const { return m_timers.at(index).interval; }

private:
    struct Timer {
        NSmartPtr<NTimerCallback> callback;
        double interval;
        double due;
        NSmartPtr<NTimer> timer;
    };
    std::vector<Timer> m_timers;
    double m_now = 0;
};

struct Params {
    bool isQC = true;
    bool screen = false;
    bool ax = false;
    bool mic = false;
    bool automation = false;
    bool disk = false;
    bool fromSettings = false;
};

class PermissionsDialogTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        clock.install();
        NAppSettings::sharedInstance(store);
        ASSERT_TRUE(store);
        store->removeObjectForKey(str(QVAPermissionsDialog::kDoNotShowKey));
    }
    void TearDown() override
    {
        dialog = nullptr;
        TestTimerClock::uninstall();
        store->removeObjectForKey(str(QVAPermissionsDialog::kDoNotShowKey));
        (void)store->synchronize();
        AppTest::TearDown();
    }

    void machine(const char* json) { ASSERT_EQ(vmac::Machine::resetForTesting(json).m_code, 0) << json; }

    void open(const Params& p)
    {
        NSmartPtr<NMutableDictionary> params;
        NMutableDictionary::create(params);
        params->setBoolForKey(p.isQC, str("isQC"));
        params->setBoolForKey(p.screen, str("screenRecPerm"));
        params->setBoolForKey(p.ax, str("accessibilityPerm"));
        params->setBoolForKey(p.mic, str("microphonePerm"));
        params->setBoolForKey(p.automation, str("automationPerm"));
        params->setBoolForKey(p.disk, str("diskPerm"));
        params->setBoolForKey(p.fromSettings, str("isOpenedFromSettings"));
        QVAPermissionsDialog::initWithParams(params, dialog);
        dialog->window()->makeKeyAndOrderFront();
    }

    NSmartPtr<vmac::Permissions> permissions()
    {
        NSmartPtr<vmac::Permissions> out;
        vmac::Permissions::current(out);
        return out;
    }
    // Controls of the dialog's window, closed or not.
    NUiControl* control(const char* name)
    {
        NSmartPtr<NUiControl> found;
        dialog->window()->control(str(name), found);
        return found.get(); // the window keeps it
    }
    NUiButton* button(const char* name) { return NCast<NUiButton>(control(name)); }
    std::string title(const char* name)
    {
        NSmartPtr<NString> value;
        button(name)->title(value);
        return text(value);
    }
    std::string label(const char* name)
    {
        NSmartPtr<NString> value;
        NCast<NUiLabel>(control(name))->stringValue(value);
        return text(value);
    }
    // "granted" (disabled), "request" (enabled, its request title), or what
    // else the button shows.
    std::string row(const char* name, const char* request)
    {
        std::string shown = title(name);
        bool enabled = button(name)->isEnabled();
        if (shown == "Permission is granted" && !enabled)
            return "granted";
        if (shown == request && enabled)
            return "request";
        return shown + (enabled ? " (enabled)" : " (disabled)");
    }
    std::vector<std::string> opened()
    {
        NSmartPtr<NMutableArray> items;
        NUiApplication::shared()->openedItems(items);
        std::vector<std::string> out;
        for (uint64_t i = 0; items && i < items->count(); ++i)
            out.push_back(text(NCast<NString>(items->objectAtIndexNoRetain(i))));
        return out;
    }
    bool isOpen()
    {
        NUiWindow* window = driver.window(kDialog);
        return window && window->isVisible();
    }

    NSmartPtr<QVAPermissionsDialog> dialog;
    NSmartPtr<NAppSettings> store;
    TestTimerClock clock;
    NUiDriver driver;
};

TEST_F(PermissionsDialogTest, ProbesAskTheMachineFromTheSystemThatHasTheCheck)
{
    // Probes in the order screen recording, accessibility, microphone,
    // automation, full disk access.
    auto probes = [] {
        std::string flags;
        for (bool granted : { QVAPermissionsDialog::haveScreenRecordingPermission(),
                 QVAPermissionsDialog::haveAccessibilityPermission(),
                 QVAPermissionsDialog::haveMicrophonePermission(), QVAPermissionsDialog::haveAutomationPermission(),
                 QVAPermissionsDialog::haveFullDiskAccess() })
            flags += granted ? '1' : '0';
        return flags;
    };
    const char* nothing = R"("permissions": {"screenRecording": false, "microphone": false, "automation": false,
        "fullDiskAccess": false}, "events": {"accessibilityTrusted": false})";
    struct Case {
        std::string json;
        const char* flags;
    };
    const Case cases[] = {
        { "{}", "11111" },
        { R"({"permissions": {"fullDiskAccess": false}})", "11110" },
        { R"({"permissions": {"automation": false}})", "11101" },
        { std::string("{") + nothing + "}", "00000" },
        { std::string(R"({"device": {"osVersion": "13.1.0"}, )") + nothing + "}", "00000" },
        // Screen recording is asked from 10.15, the others from 10.14; disk
        // access has no such threshold.
        { std::string(R"({"device": {"osVersion": "10.14.6"}, )") + nothing + "}", "10000" },
        { std::string(R"({"device": {"osVersion": "10.13.6"}, )") + nothing + "}", "11110" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        machine(c.json.c_str());
        EXPECT_EQ(probes(), c.flags);
        // Probing never prompts.
        EXPECT_TRUE(permissions()->requests().empty());
    }

    // Finder first; System Events only when Finder is allowed.
    machine(R"({"permissions": {"automation": false}})");
    NLogCapture denied;
    EXPECT_FALSE(QVAPermissionsDialog::haveAutomationPermission());
    EXPECT_TRUE(denied.contains("AEDeterminePermissionToAutomateTarget(com.apple.finder) status: -1743."));
    EXPECT_FALSE(denied.contains("com.apple.systemevents"));
    machine("{}");
    NLogCapture allowed;
    EXPECT_TRUE(QVAPermissionsDialog::haveAutomationPermission());
    EXPECT_TRUE(allowed.contains("AEDeterminePermissionToAutomateTarget(com.apple.systemevents) status: 0."));
}

TEST_F(PermissionsDialogTest, RowsFollowTheFlagsAndTheMode)
{
    struct Case {
        const char* what;
        Params params;
        const char* rows;    // screen, accessibility, microphone, automation, disk: G granted, R request
        bool quickConnect;   // automation and disk rows, the switch hidden; the link moved up
        const char* ignore;
    };
    Params qcScreenOnly;
    qcScreenOnly.screen = true;
    Params fullFromSettings;
    fullFromSettings.isQC = false;
    fullFromSettings.ax = fullFromSettings.automation = fullFromSettings.disk = true;
    fullFromSettings.fromSettings = true;
    const Case cases[] = {
        { "quick-connect, screen recording granted", qcScreenOnly, "GRRRR", true, "Ignore" },
        { "full agent from the settings", fullFromSettings, "RGRGG", false, "Close" },
    };
    const struct {
        const char* button;
        const char* request;
    } buttons[] = {
        { "m_screenRecButton", "Request Screen Recording permission" },
        { "m_accessibilityButton", "Request Accessibility permission" },
        { "m_microphoneButton", "Request Microphone permission" },
        { "m_automationButton", "Request Automation permission" },
        { "m_diskButton", "Request Full Disk Access permission" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.params);
        NSmartPtr<NString> windowTitle;
        driver.window(kDialog)->title(windowTitle);
        EXPECT_EQ(text(windowTitle), "System permissions");
        for (size_t i = 0; i < std::size(buttons); ++i)
            EXPECT_EQ(row(buttons[i].button, buttons[i].request), c.rows[i] == 'G' ? "granted" : "request")
                << buttons[i].button;
        for (const char* name : { "m_automationLabel", "m_automationHint", "m_automationButton", "m_diskLabel",
                 "m_diskHint", "m_diskButton", "m_dontShowAgainSwitch" })
            EXPECT_EQ(control(name)->isHidden(), c.quickConnect) << name;
        EXPECT_EQ(dialog->helpLinkYConstraint(), c.quickConnect ? -200 : 0);
        EXPECT_EQ(title("m_ignoreButton"), c.ignore);
        EXPECT_EQ(title("m_dontShowAgainSwitch"), "Do not show again");
        dialog->window()->close();
    }

    open(Params {});
    EXPECT_EQ(label("m_microphoneLabel"), "Microphone");
    EXPECT_EQ(label("m_screenRecHint"), "Zu Host requires the Screen Recording permission to access the screen of "
                                         "this Mac. Until the permission is granted, all remote control connections "
                                         "will be denied.");
    EXPECT_EQ(label("m_diskHint").rfind("Zu Host requires the Full Disk Access permission", 0), 0u);
    auto* link = NCast<NUiHTMLView>(control("m_helpLinkLabel"));
    ASSERT_TRUE(link);
    NSmartPtr<NString> linkText, address;
    link->text(linkText);
    EXPECT_EQ(text(linkText), "Learn more about the required system permissions for remote desktop features");
    ASSERT_EQ(link->linkCount(), 1u);
    link->link(0, address);
    EXPECT_EQ(text(address), "https://www.zu.invalid/help/permissions");
}

// A person grants accessibility in the system's settings while the dialog
// shows: the next tick of the one-second re-check sees it, and with nothing
// else missing the dialog closes itself and stops its timer.
TEST_F(PermissionsDialogTest, GrantsInTheSettingsShowWithinASecond)
{
    machine(R"({"events": {"accessibilityTrusted": false}})");
    Params params;
    params.screen = params.mic = true;
    open(params);
    EXPECT_EQ(clock.interval(0), 1.0);
    permissions()->setGranted(vmac::Permission::Accessibility, true);
    clock.advance(0.99);
    EXPECT_EQ(row("m_accessibilityButton", "Request Accessibility permission"), "request");
    EXPECT_TRUE(isOpen());
    clock.advance(0.01);
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(row("m_accessibilityButton", "Request Accessibility permission"), "granted");
    EXPECT_FALSE(dialog->isUpdateTimerRunning());
}

TEST_F(PermissionsDialogTest, OnlyAccessibilityAndMicrophoneAreRecheckedAndTheModeDecidesClosing)
{
    struct Case {
        const char* what;
        const char* machine;
        Params params;
        bool closes;
    };
    Params screenMissing;
    screenMissing.ax = screenMissing.mic = screenMissing.disk = true;
    Params micMissing;
    micMissing.screen = micMissing.ax = micMissing.disk = true;
    Params diskMissingFull = micMissing;
    diskMissingFull.isQC = false;
    diskMissingFull.mic = true;
    diskMissingFull.disk = false;
    Params diskMissingQC = diskMissingFull;
    diskMissingQC.isQC = true;
    Params fromSettings = diskMissingQC;
    fromSettings.fromSettings = true;
    const Case cases[] = {
        // Granted meanwhile, but only a restart makes screen recording work:
        // the row keeps its button and the dialog stays.
        { "screen recording granted in the settings", "{}", screenMissing, false },
        { "microphone granted in the settings", "{}", micMissing, true },
        { "full agent without disk access", R"({"permissions": {"fullDiskAccess": false}})", diskMissingFull, false },
        { "quick-connect without disk access", R"({"permissions": {"fullDiskAccess": false}})", diskMissingQC, true },
        { "opened from the settings", "{}", fromSettings, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machine(c.machine);
        open(c.params);
        clock.advance(3);
        EXPECT_EQ(!isOpen(), c.closes);
        EXPECT_EQ(dialog->isUpdateTimerRunning(), !c.closes);
        EXPECT_EQ(row("m_screenRecButton", "Request Screen Recording permission"),
            c.params.screen ? "granted" : "request");
        EXPECT_EQ(row("m_microphoneButton", "Request Microphone permission"), "granted");
        if (isOpen())
            dialog->window()->close();
        // Closed either way: nothing is re-checked any more.
        EXPECT_FALSE(dialog->isUpdateTimerRunning());
    }
}

TEST_F(PermissionsDialogTest, EveryThirdClickOffersTheSettingsPane)
{
    machine(R"({"events": {"accessibilityTrusted": false}, "permissions": {"screenRecording": false,
        "microphone": false, "automation": false, "fullDiskAccess": false}})");
    NUiApplication::shared()->setInteractive(true);
    struct Case {
        const char* button;
        const char* pane; // null: no sheet
        const char* prompt;
    };
    const Case cases[] = {
        { "m_screenRecButton", QVAPermissionsDialog::kScreenCapturePane, "screenRecording" },
        { "m_microphoneButton", QVAPermissionsDialog::kMicrophonePane, "microphone" },
        { "m_automationButton", QVAPermissionsDialog::kAutomationPane, "automation:com.apple.finder" },
        { "m_accessibilityButton", nullptr, "accessibility" },
    };
    Params params;
    params.isQC = false;
    open(params);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        for (int click = 1; click <= 6; ++click) {
            SCOPED_TRACE(click);
            ASSERT_TRUE(driver.click(kDialog, c.button));
            NUiAlert* alert = driver.currentAlert();
            bool sheet = c.pane && click % 3 == 0;
            ASSERT_EQ(alert != nullptr, sheet);
            if (!sheet)
                continue;
            EXPECT_EQ(alert->sheetWindow(), driver.window(kDialog));
            EXPECT_EQ(alert->style(), NUiAlert::Style::Informational);
            NSmartPtr<NString> message, informative;
            alert->messageText(message);
            alert->informativeText(informative);
            EXPECT_EQ(text(message), "Not working?");
            EXPECT_EQ(text(informative), "Proceed to Security & Privacy:");
            ASSERT_EQ(alert->buttonCount(), 1u);
            EXPECT_TRUE(driver.clickAlertButton("Open System preferences"));
            EXPECT_EQ(opened().back(), c.pane);
        }
        std::vector<std::string> requests = permissions()->requests();
        EXPECT_NE(std::find(requests.begin(), requests.end(), c.prompt), requests.end());
    }
    // The System Events prompt follows Finder's on every automation click.
    std::vector<std::string> requests = permissions()->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "automation:com.apple.systemevents"), 6);
    EXPECT_EQ(opened().size(), 6u);

    // Disk access has no prompt: its pane opens at once, every time.
    ASSERT_TRUE(driver.click(kDialog, "m_diskButton"));
    EXPECT_FALSE(driver.currentAlert());
    EXPECT_EQ(opened().back(), QVAPermissionsDialog::kFullDiskAccessPane);
}

// The scenario's person says yes when asked: the microphone's answer
// comes back from another thread and updates the row without a tick;
// automation is probed again right after its request.
TEST_F(PermissionsDialogTest, RequestsThatAreGrantedShowAtOnce)
{
    machine(R"({"events": {"accessibilityTrusted": false}, "permissions": {"microphone": false, "automation": false,
        "grantOnRequest": ["microphone", "automation", "accessibility"]}})");
    Params params;
    params.isQC = false;
    params.screen = params.disk = true;
    open(params);
    NLogCapture log;
    ASSERT_TRUE(driver.click(kDialog, "m_microphoneButton"));
    EXPECT_TRUE(driver.pumpUntil(
        [&] { return row("m_microphoneButton", "Request Microphone permission") == "granted"; }, 5.0));

    ASSERT_TRUE(driver.click(kDialog, "m_automationButton"));
    EXPECT_EQ(row("m_automationButton", "Request Automation permission"), "granted");

    ASSERT_TRUE(driver.click(kDialog, "m_accessibilityButton"));
    EXPECT_EQ(row("m_accessibilityButton", "Request Accessibility permission"), "request");
    clock.advance(1);
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(permissions()->requests(),
        (std::vector<std::string> { "microphone", "automation:com.apple.finder", "accessibility" }));
    for (const char* line : { "action: acquire: microphone.", "microphone access granted: 1.",
             "action: acquire: automation.", "trying to send AE to Finder.", "trying to send AE to System Events.",
             "action: acquire: accessibility." })
        EXPECT_TRUE(log.contains(line)) << line;
    // Finder's event was refused (the person answered afterwards); System
    // Events was allowed by then.
    EXPECT_TRUE(log.contains("AS execution error: Not authorized to send Apple events to Finder."));
    EXPECT_FALSE(log.contains("AS execution error: Not authorized to send Apple events to System Events."));
}

TEST_F(PermissionsDialogTest, IgnoreStoresOrRemovesTheChoiceAndCloses)
{
    struct Case {
        bool storedBefore;
        bool clickSwitch;
        bool storedAfter;
    };
    const Case cases[] = {
        { false, false, false },
        { false, true, true },
        { true, false, true },
        { true, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.storedBefore) + std::to_string(c.clickSwitch));
        if (c.storedBefore)
            store->setBoolForKey(true, str(QVAPermissionsDialog::kDoNotShowKey));
        Params params;
        params.isQC = false;
        open(params);
        EXPECT_EQ(button("m_dontShowAgainSwitch")->state(), c.storedBefore ? kNUiStateOn : kNUiStateOff);
        if (c.clickSwitch)
            ASSERT_TRUE(driver.click(kDialog, "m_dontShowAgainSwitch"));
        NLogCapture log;
        ASSERT_TRUE(driver.click(kDialog, "m_ignoreButton"));
        EXPECT_TRUE(log.contains("action: ignore."));
        EXPECT_FALSE(isOpen());
        EXPECT_FALSE(dialog->isUpdateTimerRunning());
        EXPECT_EQ(store->hasObjectForKey(str(QVAPermissionsDialog::kDoNotShowKey)), c.storedAfter);
        EXPECT_EQ(store->boolForKey(str(QVAPermissionsDialog::kDoNotShowKey)), c.storedAfter);
        store->removeObjectForKey(str(QVAPermissionsDialog::kDoNotShowKey));
    }
}

} // namespace
