#include "app/QVQMainWindowController.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentSettingsKeys.h"
#include "app/MQVQApplicationDelegate.h"
#include "app/QVAConnectionsInformer.h"
#include "app/QVQBackgroundView.h"
#include "app/QVQSettingsEditor.h"
#include "platform/machine/Faults.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiColor.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiImageView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiPasteboard.h"
#include "platform/ui/NUiWindow.h"
#include "platform/x11/X11Desktop.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestProcess.h"
#include "tests/support/NTestProgramFolder.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/NTestXServer.h"

using namespace apptest;

namespace {

class FakeAppDelegate : public NObject, public MQVQApplicationDelegate {
    N_CLASS(FakeAppDelegate, NObject, MQVQApplicationDelegate)
public:
    void helpAction(NObject*) override { ++helps; }
    void restartApp() override { ++restarts; }
    void copyHelpURL(NSmartPtr<NString>& out) override { out = helpURL; }

    int helps = 0;
    int restarts = 0;
    NSmartPtr<NString> helpURL;
};

class NoticeRecorder : public NObject {
    N_CLASS(NoticeRecorder, NObject)
public:
    void notice(NString* value) { notices.push_back(text(value)); }
    std::vector<std::string> notices;
};

class QVQMainWindowControllerTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
        agent->m_settings = NMakeObject<QVAgentSettings>(defaults.get());
        agent->m_computerId = str("123456789");
        setCode(kQVAccessCodeModeAutomatic, "Kq4821");
        delegate = NMakeObject<FakeAppDelegate>();
        delegate->helpURL = str("https://help.zu.invalid/");
        QVQMainWindowController::create(controller);
        controller->setApplicationDelegate(delegate);
        controller->setAgent(agent);
        controller->window()->makeKeyAndOrderFront();
        recorder = NMakeObject<NoticeRecorder>();
        NUiApplication::shared()->noticeList().addWeak(recorder.get(), &NoticeRecorder::notice);
    }
    void TearDown() override
    {
        NUiApplication::shared()->noticeList().removeTarget(recorder.get());
        controller = nullptr;
        AppTest::TearDown();
    }

    void setCode(int32_t mode, const char* code)
    {
        QVAgentAccessCodeSettings info = agent->m_settings->accessCodeInfo();
        info.m_mode = mode;
        info.m_accessCode = code ? str(code) : nullptr;
        agent->m_settings->setAccessCodeInfo(info);
    }
    // The agent's notification, as it arrives: queued, then the loop turns.
    void notify(int32_t state)
    {
        agent->m_state = state;
        agent->stateChanged.invoke(agent.get());
        NMainRunLoop::shared()->runFor(0.01);
    }
    std::string field(const char* outlet)
    {
        auto* label = driver.controlAs<NUiLabel>("MainWindow", outlet);
        if (!label)
            return "<none>";
        NSmartPtr<NString> value;
        label->stringValue(value);
        return text(value);
    }
    bool enabled(const char* outlet) { return driver.control("MainWindow", outlet)->isEnabled(); }
    std::string pasteboard()
    {
        NSmartPtr<NString> value;
        NUiApplication::shared()->pasteboard()->string(value);
        return text(value);
    }

    NSmartPtr<FakeAppDelegate> delegate;
    NSmartPtr<QVQMainWindowController> controller;
    NSmartPtr<NoticeRecorder> recorder;
    NUiDriver driver;
};

constexpr char kCopiedNotice[] = "Computer ID and access code copied to the clipboard";

TEST_F(QVQMainWindowControllerTest, StateTableSetsTheThreeFields)
{
    struct Case {
        int32_t state;
        const char* id;
        const char* code;
        const char* status;
        const char* logLine;
    };
    const Case cases[] = {
        { 0, "------", "----", "No connection", "connection state: NO CONNECTION." },
        { 1, "------", "----", "Connecting...", "connection state: CONNECTING." },
        { 2, "123456789", "Kq4821", "Ready for connection", "connection state: CONNECTED." },
        { 4, "xxxxxx", "xxxx", "Server error", "connection state: SERVER ERROR." },
        { 5, "xxxxxx", "xxxx", "SSL error", "connection state: SSL ERROR." },
        { 6, "xxxxxx", "xxxx", "Proxy error", "connection state: PROXY ERROR." },
        { 10, "------", "----", "Turned off", "connection state: STOPPED." },
        { 11, "------", "----", "Waiting for the background process...", "connection state: NO DAEMON." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        NLogCapture log;
        notify(c.state);
        EXPECT_EQ(field("m_cloudIDField"), c.id);
        EXPECT_EQ(field("m_accessCodeField"), c.code);
        EXPECT_EQ(field("m_statusField"), c.status);
        EXPECT_TRUE(log.contains(c.logLine));
        EXPECT_EQ(enabled("m_accessCodeCopyButton"), c.state == 2);
    }
    EXPECT_EQ(field("m_cloudIDLabel"), "Computer ID:");
    EXPECT_EQ(field("m_accessCodeLabel"), "Access code:");
    EXPECT_EQ(field("m_statusLabel"), "Status:");
    NSmartPtr<NString> title, description;
    controller->window()->title(title);
    EXPECT_EQ(text(title), "Zu Host");
    driver.control("MainWindow", "m_settingsButton")->accessibilityDescription(description);
    EXPECT_EQ(text(description), "Preferences");
    driver.control("MainWindow", "m_helpButton")->accessibilityDescription(description);
    EXPECT_EQ(text(description), "Help");
}

TEST_F(QVQMainWindowControllerTest, StatesSevenAndTwelveLeaveTheFields)
{
    for (int32_t state : { kQVAgentStateSessionExpired, kQVAgentStateDirectOnly }) {
        SCOPED_TRACE(state);
        notify(kQVAgentStateConnected);
        EXPECT_TRUE(enabled("m_accessCodeCopyButton"));
        notify(state);
        EXPECT_EQ(field("m_cloudIDField"), "123456789");
        EXPECT_EQ(field("m_accessCodeField"), "Kq4821");
        EXPECT_EQ(field("m_statusField"), "Ready for connection");
        EXPECT_FALSE(enabled("m_accessCodeCopyButton"));
    }
}

TEST_F(QVQMainWindowControllerTest, ConnectedCodesAndTheCopiedText)
{
    struct Case {
        const char* what;
        int32_t mode;
        const char* code;
        bool hasComputerId;
        const char* shown;
        bool copyEnabled;
        const char* copied;
    };
    const Case cases[] = {
        { "generated", kQVAccessCodeModeAutomatic, "Kq4821", true, "Kq4821", true,
            "Computer ID: 123456789, Access code: Kq4821" },
        { "custom", kQVAccessCodeModeCustom, "secret-custom", true, "custom", false, nullptr },
        { "no code yet", kQVAccessCodeModeAutomatic, nullptr, true, "off", true,
            "Computer ID: 123456789, Access code: off" },
        { "empty code", kQVAccessCodeModeAutomatic, "", true, "off", true, "Computer ID: 123456789, Access code: off" },
        { "no computer id", kQVAccessCodeModeAutomatic, "Kq4821", false, "Kq4821", true,
            "Computer ID: N/A, Access code: Kq4821" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setCode(c.mode, c.code);
        agent->m_computerId = c.hasComputerId ? str("123456789") : nullptr;
        NUiApplication::shared()->pasteboard()->clearContents();
        recorder->notices.clear();
        NLogCapture log;
        notify(kQVAgentStateConnected);
        EXPECT_EQ(field("m_accessCodeField"), c.shown);
        EXPECT_EQ(enabled("m_accessCodeCopyButton"), c.copyEnabled);
        EXPECT_EQ(driver.click("MainWindow", "m_accessCodeCopyButton"), c.copyEnabled);
        EXPECT_EQ(pasteboard(), c.copied ? c.copied : "<null>");
        EXPECT_EQ(recorder->notices,
            c.copied ? std::vector<std::string> { kCopiedNotice } : std::vector<std::string> {});
        // The custom code itself is never shown nor logged.
        EXPECT_EQ(log.text().find("secret-custom"), std::string::npos);
    }
}

// A pasteboard that cannot be cleared keeps what it held, and the person is
// told the copy failed rather than that it worked.
TEST_F(QVQMainWindowControllerTest, CopyThatCannotWriteTheClipboardSaysSo)
{
    NUiPasteboard* board = NUiApplication::shared()->pasteboard();
    ASSERT_GT(board->clearContents(), 0);
    ASSERT_TRUE(board->setString(str("held before")));
    notify(kQVAgentStateConnected);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    faults->failNext("pasteboard.clear", -50);
    NLogCapture log;
    EXPECT_TRUE(driver.click("MainWindow", "m_accessCodeCopyButton"));
    EXPECT_EQ(pasteboard(), "held before");
    EXPECT_EQ(recorder->notices, std::vector<std::string> { "Copy failed: the clipboard cannot be written" });
    EXPECT_TRUE(log.contains("the access code could not be copied."));
}

// On the X desktop Copy puts the text on the CLIPBOARD selection, in place of
// what another program copied there before: xclip as both programs.
TEST_F(QVQMainWindowControllerTest, CopyOnTheXDesktopIsWhatOtherProgramsPaste)
{
    NTestXServer server;
    if (!server.started())
        ZU_REAL_SERVER_MISSING(server.why());
    NSmartPtr<vmac::X11Desktop> desktop;
    std::string reason;
    ASSERT_EQ(vmac::X11Desktop::open(server.name().c_str(), desktop, reason).m_code, 0) << reason;
    vmac::Machine::setDesktop(desktop);
    struct Closer {
        vmac::X11Desktop* desktop;
        ~Closer()
        {
            vmac::Machine::setDesktop(nullptr);
            desktop->stop();
        }
    } closer { desktop.get() };
    std::string folder = testProgramFolder("zu-main-window-copy");
    std::string display = "DISPLAY=" + server.name();
    auto paste = [&] {
        std::string output = folder + "/pasted";
        NTestProcess xclip({ "xclip", "-o", "-selection", "clipboard" }, { display }, {}, output);
        EXPECT_EQ(xclip.wait(20), 0);
        return xclip.output();
    };

    std::string input = folder + "/copied";
    std::ofstream(input) << "another program's text";
    NTestProcess owner({ "xclip", "-i", "-quiet", "-selection", "clipboard" }, { display }, input);
    if (!owner.started())
        ZU_REAL_SERVER_MISSING("xclip is missing");
    ASSERT_TRUE(driver.pumpUntil([&] { return pasteboard() == "another program's text"; }, 10.0));
    EXPECT_EQ(paste(), "another program's text");

    // A viewer's clipboard channel watches the general board this way.
    NSmartPtr<vmac::Pasteboard> service;
    vmac::Pasteboard::current(service);
    NSmartPtr<vmac::PasteboardClient> watcher;
    ASSERT_EQ(service->createClient(str("com.apple.pasteboard.clipboard"), watcher).m_code, 0);
    (void)watcher->synchronize();

    notify(kQVAgentStateConnected);
    EXPECT_TRUE(driver.click("MainWindow", "m_accessCodeCopyButton"));
    EXPECT_EQ(watcher->synchronize() & vmac::kPasteboardModified, uint32_t(vmac::kPasteboardModified));
    desktop->syncForTesting();
    EXPECT_EQ(paste(), "Computer ID: 123456789, Access code: Kq4821");
    // The program that owned the selection lost it and ended.
    EXPECT_EQ(owner.wait(10), 0);
    EXPECT_EQ(pasteboard(), "Computer ID: 123456789, Access code: Kq4821");
    EXPECT_EQ(recorder->notices, std::vector<std::string> { kCopiedNotice });
}

TEST_F(QVQMainWindowControllerTest, InformerShownWhileARemoteUserIsConnected)
{
    notify(kQVAgentStateConnected);
    QVAConnectionsInformer* informer = controller->connectionsInformer();
    ASSERT_TRUE(informer);
    EXPECT_FALSE(informer->window()->isVisible());

    ClientFields client;
    client.sessionId = "tok-1";
    client.name = "Grace";
    client.serviceType = "qvp";
    client.systemSessionId = kOwnSession;
    client.actions = { "disconnect" };
    agent->m_clients = makeClients({ client });
    notify(kQVAgentStateConnected);
    EXPECT_EQ(controller->connectionsInformer(), informer);
    EXPECT_TRUE(informer->window()->isVisible());
    EXPECT_FALSE(informer->window()->isKey());
    EXPECT_EQ(field("m_statusField"), "A remote user is connected.");

    agent->m_clients = makeClients({});
    notify(kQVAgentStateConnected);
    EXPECT_FALSE(informer->window()->isVisible());
    EXPECT_EQ(field("m_statusField"), "Ready for connection");
}

TEST_F(QVQMainWindowControllerTest, EveryUpgradeUpdateShowsTheAlertAgain)
{
    std::vector<std::string> alerts;
    NUiApplication::shared()->setAlertResponder([&](NUiAlert* alert) -> std::optional<NUiAlertAnswer> {
        NSmartPtr<NString> message, informative;
        alert->messageText(message);
        alert->informativeText(informative);
        alerts.push_back(text(message) + " / " + text(informative));
        return NUiAlertAnswer { kNUiAlertDefaultReturn, 0 };
    });
    for (int i = 0; i < 3; ++i) {
        notify(kQVAgentStateUpgradeRequired);
        EXPECT_EQ(NUiApplication::shared()->alertCount(), 0u);
    }
    EXPECT_EQ(alerts, std::vector<std::string>(3, "Zu Host is outdated / Update Zu Host."));
    EXPECT_EQ(field("m_statusField"), "Upgrade required");
    EXPECT_EQ(field("m_cloudIDField"), "xxxxxx");
    EXPECT_GE(NUiApplication::shared()->activationCount(), 3u);
}

TEST_F(QVQMainWindowControllerTest, NotificationsAreQueuedToTheMainLoop)
{
    agent->m_state = kQVAgentStateConnected;
    agent->stateChanged.invoke(agent.get());
    EXPECT_EQ(field("m_statusField"), "No connection");
    NMainRunLoop::shared()->runFor(0.01);
    EXPECT_EQ(field("m_statusField"), "Ready for connection");

    // Replacing the agent stops the old one and stops hearing it.
    NSmartPtr<FakeAgent> second = NMakeObject<FakeAgent>();
    second->m_settings = agent->m_settings;
    second->m_state = kQVAgentStateStopped;
    controller->setAgent(second);
    EXPECT_EQ(agent->m_stops, 1);
    EXPECT_EQ(field("m_statusField"), "Turned off");
    agent->m_state = kQVAgentStateConnected;
    agent->stateChanged.invoke(agent.get());
    NMainRunLoop::shared()->runFor(0.01);
    EXPECT_EQ(field("m_statusField"), "Turned off");
}

TEST_F(QVQMainWindowControllerTest, DarkAppearanceSwapsTheBanner)
{
    NUiApplication* application = NUiApplication::shared();
    application->addImage(str("Banner"), 420, 64);
    application->addImage(str("BannerDark"), 400, 60);
    controller->updateBanner();
    NSmartPtr<NString> image;
    auto* banner = driver.controlAs<NUiImageView>("MainWindow", "m_bannerView");
    banner->imageName(image);
    EXPECT_EQ(text(image), "Banner");

    application->setAppearance(NUiAppearance::Dark);
    NMainRunLoop::shared()->runFor(0.01);
    banner->imageName(image);
    EXPECT_EQ(text(image), "BannerDark");
    EXPECT_EQ(controller->bannerWidth(), 400);
    EXPECT_EQ(controller->bannerHeight(), 60);

    application->setAppearance(NUiAppearance::Light);
    NMainRunLoop::shared()->runFor(0.01);
    banner->imageName(image);
    EXPECT_EQ(text(image), "Banner");
}

TEST_F(QVQMainWindowControllerTest, PreferencesAndHelp)
{
    // Preferences opens the settings window in the middle of the screen,
    // in front; asked again while it is open, the same window comes back.
    {
        NLogCapture log;
        NUiApplication* application = NUiApplication::shared();
        uint64_t activations = application->activationCount();
        EXPECT_TRUE(driver.click("MainWindow", "m_settingsButton"));
        EXPECT_TRUE(log.contains("action: settings."));
        QVQSettingsEditor* first = controller->settingsEditor();
        ASSERT_TRUE(first);
        NUiWindow* settings = driver.window(QVQSettingsEditor::kWindowIdentifier);
        ASSERT_EQ(settings, first->window());
        EXPECT_TRUE(settings->isVisible());
        EXPECT_TRUE(settings->isKey());
        EXPECT_GT(application->activationCount(), activations);
        NUiRect visible = application->visibleFrame();
        NUiRect frame = settings->frame();
        EXPECT_EQ(frame.x + frame.width / 2, visible.x + visible.width / 2);
        EXPECT_EQ(frame.y + frame.height / 2, visible.y + visible.height / 2);
        // Moved aside and asked for again: the same window, in the middle
        // and in front once more.
        settings->setFrame({ visible.x, visible.y, frame.width, frame.height });
        driver.window("MainWindow")->makeKeyAndOrderFront();
        controller->showPreferences();
        EXPECT_EQ(controller->settingsEditor(), first);
        EXPECT_TRUE(settings->isKey());
        EXPECT_EQ(settings->frame(), frame);
        EXPECT_EQ(application->windowCount(), 2u);

        // Closed, it is let go of; the next request builds a new one.
        NSmartPtr<QVQSettingsEditor> closing(first);
        NLogCapture closeLog;
        EXPECT_TRUE(driver.closeWindow(QVQSettingsEditor::kWindowIdentifier));
        EXPECT_FALSE(controller->settingsEditor());
        EXPECT_TRUE(closeLog.contains("settings editor done."));
        EXPECT_TRUE(driver.click("MainWindow", "m_settingsButton"));
        ASSERT_TRUE(controller->settingsEditor());
        EXPECT_NE(controller->settingsEditor(), closing.get());

        // Another agent: the window editing the old one goes.
        NSmartPtr<FakeAgent> other = NMakeObject<FakeAgent>();
        other->m_settings = agent->m_settings;
        controller->setAgent(other);
        EXPECT_FALSE(controller->settingsEditor());
        EXPECT_FALSE(driver.window(QVQSettingsEditor::kWindowIdentifier));
        controller->setAgent(agent);
    }
    // Configuration changes disabled: the button is off and the menu's
    // Preferences shows the sheet instead.
    agent->m_settings->setObjectForKey(str("disabled"), kQVAgentSettingsPasswordType);
    notify(kQVAgentStateConnected);
    EXPECT_FALSE(enabled("m_settingsButton"));
    EXPECT_FALSE(driver.click("MainWindow", "m_settingsButton"));
    controller->showPreferences();
    NUiAlert* sheet = driver.currentAlert();
    ASSERT_TRUE(sheet);
    NSmartPtr<NString> informative;
    sheet->informativeText(informative);
    EXPECT_EQ(text(informative), "Configuration changes are disabled.");
    EXPECT_EQ(sheet->sheetWindow(), controller->window());
    EXPECT_EQ(sheet->style(), NUiAlert::Style::Informational);
    EXPECT_TRUE(driver.clickAlertButton("OK"));

    // Help goes to the application's delegate; without an address it is off.
    EXPECT_TRUE(driver.click("MainWindow", "m_helpButton"));
    EXPECT_EQ(delegate->helps, 1);
    delegate->helpURL = nullptr;
    notify(kQVAgentStateConnected);
    EXPECT_FALSE(enabled("m_helpButton"));
}

// The main window's controller gone: the settings window goes with it and
// no longer follows the agent, even while its own controller lives on.
TEST_F(QVQMainWindowControllerTest, TheSettingsWindowGoesWithTheController)
{
    uint64_t followers = agent->stateChanged.count();
    EXPECT_TRUE(driver.click("MainWindow", "m_settingsButton"));
    NSmartPtr<QVQSettingsEditor> kept(controller->settingsEditor());
    ASSERT_TRUE(kept);
    EXPECT_EQ(agent->stateChanged.count(), followers + 1);
    controller = nullptr;
    EXPECT_TRUE(kept->window()->isClosed());
    EXPECT_EQ(agent->stateChanged.count(), followers - 1);
}

TEST_F(QVQMainWindowControllerTest, AgentFailureAsksToRestart)
{
    std::string informative;
    NUiApplication::shared()->setAlertResponder([&](NUiAlert* alert) -> std::optional<NUiAlertAnswer> {
        NSmartPtr<NString> value;
        alert->informativeText(value);
        informative = text(value);
        return NUiAlertAnswer { kNUiAlertDefaultReturn, 0 };
    });
    agent->agentFailed.invoke(agent.get(), -5);
    EXPECT_EQ(delegate->restarts, 0);
    NMainRunLoop::shared()->runFor(0.01);
    EXPECT_EQ(informative, "Error: -5.\nApplication must be restarted.");
    EXPECT_EQ(delegate->restarts, 1);
}

// The body, the footer strip and the line between them, in the colours of
// the appearance at the time of the drawing.
TEST(QVQBackgroundViewTest, BodyFooterAndLine)
{
    struct Case {
        NUiAppearance appearance;
        const char* body;
        double footer;
        double line;
    };
    const Case cases[] = {
        { NUiAppearance::Light, "#e5e5e5", 220.0 / 255, 203.0 / 255 },
        { NUiAppearance::Dark, "windowBackgroundColor", 40.0 / 255, 68.0 / 255 },
    };
    NSmartPtr<QVQBackgroundView> view = NMakeObject<QVQBackgroundView>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        NUiApplication::shared()->setAppearance(c.appearance);
        std::vector<QVQBackgroundView::Fill> fills;
        view->drawRect(420, 260, fills);
        ASSERT_EQ(fills.size(), 3u);
        EXPECT_EQ(fills[0].rect, (NUiRect { 0, 38, 420, 222 }));
        NSmartPtr<NString> body;
        fills[0].color->modelText(body);
        EXPECT_EQ(text(body), c.body);
        EXPECT_FALSE(fills[0].isLine);
        EXPECT_EQ(fills[1].rect, (NUiRect { 0, 0, 420, 38 }));
        EXPECT_DOUBLE_EQ(fills[1].color->red(), c.footer);
        EXPECT_DOUBLE_EQ(fills[1].color->blue(), c.footer);
        EXPECT_DOUBLE_EQ(fills[1].color->alpha(), 1.0);
        EXPECT_TRUE(fills[2].isLine);
        EXPECT_EQ(fills[2].rect, (NUiRect { 0, 38, 420, 0 }));
        EXPECT_DOUBLE_EQ(fills[2].color->green(), c.line);
    }
    NUiApplication::shared()->resetForTesting();
}

} // namespace
