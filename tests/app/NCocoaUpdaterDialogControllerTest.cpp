// The updater's windows over the headless model: the status window's states,
// texts and progress, the error with its manual-update button, the short
// announcement (replaced by the next one, "Download" and "Skip this
// version"), the offer with its release notes and links, and closing
// windows. The updater behind them is real and reads its feeds from the
// loopback feed server; the skipped build goes to a store of the test's own.

#include "app/NCocoaUpdaterDialogController.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "app/NCocoaUpdaterInfoWindowController.h"
#include "app/NCocoaUpdaterSimpleInfoWindowController.h"
#include "app/NCocoaUpdaterStatusWindowController.h"
#include "app/NUpdater.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiHTMLView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiProgressIndicator.h"
#include "platform/ui/NUiWindow.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/UpdaterTestSupport.h"
#include "tests/support/NLogCapture.h"

// Qualified: one unity batch holds the other app tests, with helpers of
// the same names.
namespace ut = updatertest;

namespace {

constexpr char kWindowsManualPage[] = "https://www.zu.invalid/download";

template <typename T> T* dialogControl(NUiWindow* window, const char* name)
{
    NSmartPtr<NUiControl> control;
    window->control(ut::str(name), control);
    return NCast<T>(control.get());
}

std::string dialogLabel(NUiWindow* window, const char* name)
{
    NSmartPtr<NString> value;
    if (NUiLabel* label = dialogControl<NUiLabel>(window, name))
        label->stringValue(value);
    return ut::text(value);
}

std::string dialogButton(NUiWindow* window, const char* name)
{
    NUiButton* button = dialogControl<NUiButton>(window, name);
    if (!button)
        return "<none>";
    if (button->isHidden())
        return "<hidden>";
    NSmartPtr<NString> title;
    button->title(title);
    return ut::text(title);
}

std::string dialogTitle(NUiWindow* window)
{
    NSmartPtr<NString> title;
    window->title(title);
    return ut::text(title);
}

std::vector<std::string> dialogOpened()
{
    NSmartPtr<NMutableArray> opened;
    NUiApplication::shared()->openedItems(opened);
    std::vector<std::string> out;
    for (uint64_t i = 0; opened && i < opened->count(); ++i)
        out.push_back(ut::text(NCast<NString>(opened->objectAtIndexNoRetain(i))));
    return out;
}

class UpdaterWindowsTest : public apptest::AppTest {
protected:
    static void SetUpTestSuite()
    {
        server = new ut::FeedServer();
        ASSERT_TRUE(server->start());
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        AppTest::SetUp();
        ASSERT_TRUE(server);
        storePath = server->folder() + "/store-" + std::to_string(++stores) + ".plist";
        store = NMakeObject<NAppSettingsFile>(ut::str(storePath));
        dialog = NMakeObject<NCocoaUpdaterDialogController>();
        dialog->setStoreForTesting(store);
        updater = NMakeObject<NUpdater>();
        updater->setUserInterfaceForTesting(dialog);
        updater->setTimerSchedulerForTesting([](NSmartPtr<NSelector>, double) {});
        updater->setApplicationInfo(ut::str("org.zu.host"), ut::str("1.0.0"), 1);
        updater->setManualUpdateURLs(ut::str(kWindowsManualPage), nullptr);
        updater->setTemporaryDirectoryForTesting(ut::str(server->folder()));
        dialog->setUpdaterForTesting(updater);
    }
    void TearDown() override
    {
        updater->cancelAll();
        AppTest::TearDown();
        updater = nullptr;
        dialog = nullptr;
    }

    NCocoaUpdaterStatusWindowController* status() { return dialog->statusWindowController(); }
    NUiWindow* statusWindow() { return status() ? status()->window() : nullptr; }

    // A check of the feed that offers build 5 ("2.0"), in simple mode or
    // with the offer window; waits until the offer shows.
    void offer(bool simple)
    {
        server->put("offer.xml",
            ut::feed("url=\"" + server->url("Zu-2.0.zip")
                    + "\" length=\"5000\" "
                      "sparkle:version=\"5\" sparkle:shortVersionString=\"2.0\"",
                "   <sparkle:releaseNotesLink>" + server->url("notes.html") + "</sparkle:releaseNotesLink>\n"));
        server->put("notes.html", "<p>Faster. <a href=\"https://www.zu.invalid/notes/2.0\">All changes</a></p>");
        server->put("Zu-2.0.zip", std::string(5000, 'z'));
        updater->setSimpleMode(simple);
        updater->setAppcastURL(ut::str(server->url("offer.xml")));
        updater->checkForUpdates(true);
        const char* identifier = simple ? NCocoaUpdaterSimpleInfoWindowController::kWindowIdentifier
                                        : NCocoaUpdaterInfoWindowController::kWindowIdentifier;
        int32_t resting = simple ? kNUpdaterStateIdle : kNUpdaterStateUpdateAvailable;
        ASSERT_TRUE(driver.pumpUntil(
            [&] {
                NUiWindow* window = driver.window(identifier);
                return window && window->isVisible() && updater->state() == resting;
            },
            20));
    }

    static ut::FeedServer* server;
    static int stores;
    std::string storePath;
    NSmartPtr<NAppSettingsFile> store;
    NSmartPtr<NCocoaUpdaterDialogController> dialog;
    NSmartPtr<NUpdater> updater;
    NUiDriver driver;
};

ut::FeedServer* UpdaterWindowsTest::server = nullptr;
int UpdaterWindowsTest::stores = 0;

// The size texts and the bar for known, unknown and zero totals; nothing
// happens before there is a status window.
TEST_F(UpdaterWindowsTest, ProgressShowsSizesAndShare)
{
    dialog->setProgress(10, 20);
    EXPECT_FALSE(status());
    dialog->showDownloading();
    NUiWindow* window = statusWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(dialogLabel(window, "m_downloadSizeField"), "Starting...");
    struct Case {
        uint64_t received;
        uint64_t expected;
        const char* size;
        double percent;
        bool indeterminate;
    };
    const Case cases[] = {
        { 1572864, 3145728, "1.5 MB of 3.0 MB", 50, false },
        { 512, 2048, "0.5 KB of 2.0 KB", 25, false },
        { 1610612736, 2147483648ull, "1.50 GB of 2.00 GB", 75, false },
        { 1048575, 1048576, "1024.0 KB of 1.0 MB", 99.9999, false },
        { 300, UINT64_MAX, "0.3 KB", 0, true },
        { 0, 0, "0.0 KB of 0.0 KB", 100, false },
        { 5000, 1000, "4.9 KB of 1.0 KB", 100, false },
    };
    NUiProgressIndicator* bar = dialogControl<NUiProgressIndicator>(window, "m_progressBar");
    ASSERT_TRUE(bar);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        dialog->setProgress(c.received, c.expected);
        EXPECT_EQ(dialogLabel(window, "m_downloadSizeField"), c.size);
        EXPECT_EQ(bar->isIndeterminate(), c.indeterminate);
        EXPECT_EQ(bar->isAnimating(), c.indeterminate);
        if (!c.indeterminate)
            EXPECT_NEAR(bar->doubleValue(), c.percent, 0.0001);
        EXPECT_TRUE(std::isfinite(bar->doubleValue()));
    }
}

// Every state of the status window: its buttons, bar, size text and title.
TEST_F(UpdaterWindowsTest, StatusWindowStates)
{
    dialog->showChecking();
    NUiWindow* window = statusWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(dialogTitle(window), "Zu Host Update");
    EXPECT_EQ(dialogLabel(window, "m_titleField"), "Retrieving information about latest update...");
    struct Case {
        int32_t state;
        const char* left;
        const char* right;
        bool barShown;
        bool indeterminate;
        const char* size;
        const char* title;
    };
    const Case cases[] = {
        { 0, "<hidden>", "Cancel", true, true, nullptr, "Before" },
        { 1, "<hidden>", "Cancel", true, false, "Starting...", "Before" },
        { 2, "Cancel", "Update", false, false, nullptr, "Ready to update" },
        { 3, "<hidden>", "Update", false, false, nullptr, "Ready to update" },
        { 4, "Close", "Update manually", false, false, nullptr, "Before" },
        { 5, "<hidden>", "Close", false, false, nullptr, "Before" },
        { 9, "<hidden>", "Close", false, false, nullptr, "Before" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // From a state that shows everything, so that each state's own
        // choices show.
        status()->setState(0);
        status()->setTitle(ut::str("Before"));
        status()->setState(c.state);
        EXPECT_EQ(dialogButton(window, "m_leftButton"), c.left);
        EXPECT_EQ(dialogButton(window, "m_rightButton"), c.right);
        NUiProgressIndicator* bar = dialogControl<NUiProgressIndicator>(window, "m_progressBar");
        EXPECT_EQ(!bar->isHidden(), c.barShown);
        if (c.barShown)
            EXPECT_EQ(bar->isIndeterminate(), c.indeterminate);
        NUiLabel* size = dialogControl<NUiLabel>(window, "m_downloadSizeField");
        EXPECT_EQ(size->isHidden(), c.size == nullptr);
        if (c.size)
            EXPECT_EQ(dialogLabel(window, "m_downloadSizeField"), c.size);
        EXPECT_EQ(dialogLabel(window, "m_titleField"), c.title);
    }

    dialog->showUpToDate(ut::str("1.0.0 (1)"));
    EXPECT_EQ(dialogLabel(window, "m_titleField"), "The latest available version of Zu Host is 1.0.0 (1).");
    EXPECT_EQ(dialogButton(window, "m_rightButton"), "Close");
    EXPECT_EQ(dialog->currentWindow(), window);
}

// An error with a manual-update page offers it beside "Close"; without one
// only "Close". "Update manually" opens the page.
TEST_F(UpdaterWindowsTest, ErrorOffersTheManualUpdate)
{
    dialog->showError(2003, true);
    NUiWindow* window = statusWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(dialogLabel(window, "m_titleField"), "Error: 2003");
    EXPECT_EQ(dialogButton(window, "m_leftButton"), "Close");
    EXPECT_EQ(dialogButton(window, "m_rightButton"), "Update manually");
    NLogCapture log;
    EXPECT_TRUE(driver.click(NCocoaUpdaterStatusWindowController::kWindowIdentifier, "m_rightButton"));
    EXPECT_TRUE(log.contains("action: manual update."));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(dialogOpened(), (std::vector<std::string> { kWindowsManualPage }));

    dialog->showError(2001, false);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(dialogLabel(window, "m_titleField"), "Error: 2001");
    EXPECT_EQ(dialogButton(window, "m_leftButton"), "<hidden>");
    EXPECT_EQ(dialogButton(window, "m_rightButton"), "Close");
}

// The short announcement: its texts; "Download" opens the manual-update
// page; the next announcement replaces it; "Skip this version" stores the
// build where a restart finds it, and a silent check then shows nothing.
TEST_F(UpdaterWindowsTest, SimpleAnnouncement)
{
    offer(true);
    NCocoaUpdaterSimpleInfoWindowController* first = dialog->simpleInfoWindowController();
    ASSERT_TRUE(first);
    NUiWindow* window = first->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(dialogTitle(window), "Zu Host Update");
    EXPECT_EQ(dialogLabel(window, "m_versionLabel"),
        "A new version of Zu Host is available: 2.0 (5). The current version is: 1.0.0 (1).");
    EXPECT_EQ(dialogButton(window, "m_downloadButton"), "Download");
    EXPECT_EQ(dialogButton(window, "m_skipButton"), "Skip this version");
    EXPECT_EQ(dialog->currentWindow(), window);
    EXPECT_TRUE(driver.click(NCocoaUpdaterSimpleInfoWindowController::kWindowIdentifier, "m_downloadButton"));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(dialogOpened(), (std::vector<std::string> { kWindowsManualPage }));

    NSmartPtr<NUiWindow> firstWindow(window);
    dialog->showUpdateAvailableSimple(ut::str("2.1 (6)"), ut::str("1.0.0 (1)"));
    EXPECT_TRUE(firstWindow->isClosed());
    ASSERT_NE(dialog->simpleInfoWindowController(), first);
    window = dialog->simpleInfoWindowController()->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(dialogLabel(window, "m_versionLabel"),
        "A new version of Zu Host is available: 2.1 (6). The current version is: 1.0.0 (1).");

    NLogCapture log;
    EXPECT_TRUE(driver.click(NCocoaUpdaterSimpleInfoWindowController::kWindowIdentifier, "m_skipButton"));
    EXPECT_TRUE(log.contains("action: skip."));
    EXPECT_FALSE(window->isVisible());
    NSmartPtr<NAppSettingsFile> reread = NMakeObject<NAppSettingsFile>(ut::str(storePath));
    EXPECT_EQ(reread->intForKey(ut::str(NCocoaUpdaterDialogController::kSkippedVersionKey)), 5);
    EXPECT_EQ(dialog->skippedVersion(), 5);

    NLogCapture again;
    updater->checkForUpdates(true);
    ASSERT_TRUE(driver.pumpUntil([&] { return updater->state() == kNUpdaterStateIdle; }, 20));
    EXPECT_TRUE(again.contains("skipped version."));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(dialog->simpleInfoWindowController()->window(), window) << "no new announcement";
}

// The offer with its notes: texts, the buttons' places, the notes arriving
// in place of "Loading...", a link opening in the browser while the notes
// stay; "Update" starts the download in the status window.
TEST_F(UpdaterWindowsTest, OfferWithReleaseNotes)
{
    dialog->showChecking();
    offer(false);
    NCocoaUpdaterInfoWindowController* info = dialog->infoWindowController();
    ASSERT_TRUE(info);
    NUiWindow* window = info->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(statusWindow()->isVisible()) << "the offer takes the status window's place";
    EXPECT_EQ(dialogTitle(window), "Zu Host Update");
    EXPECT_EQ(dialogLabel(window, "m_titleField"), "A new version of Zu Host is available.");
    EXPECT_EQ(dialogLabel(window, "m_versionHint"),
        "A new version of Zu Host is available: 2.0 (5). The current version is: 1.0.0 (1). Do you want to "
        "download the new version now?");
    EXPECT_EQ(dialogButton(window, "m_installButton"), "Update");
    EXPECT_EQ(dialogButton(window, "m_cancelButton"), "Remind me later");
    EXPECT_EQ(dialogButton(window, "m_skipButton"), "Skip this version");
    NUiRect install = dialogControl<NUiButton>(window, "m_installButton")->frame();
    NUiRect later = dialogControl<NUiButton>(window, "m_cancelButton")->frame();
    EXPECT_EQ(install.maxX(), window->frame().width - 20);
    EXPECT_EQ(install.y, 13);
    EXPECT_EQ(later.maxX(), install.x - 8);
    EXPECT_EQ(later.y, 13);
    EXPECT_GT(later.width, install.width);

    NUiHTMLView* notes = dialogControl<NUiHTMLView>(window, "m_webView");
    ASSERT_TRUE(notes);
    ASSERT_TRUE(driver.pumpUntil(
        [&] {
            NSmartPtr<NString> shown;
            notes->text(shown);
            return ut::text(shown).find("Faster.") != std::string::npos;
        },
        20));
    ASSERT_EQ(notes->linkCount(), 1u);
    EXPECT_TRUE(notes->followLink(0));
    EXPECT_EQ(dialogOpened(), (std::vector<std::string> { "https://www.zu.invalid/notes/2.0" }));
    NSmartPtr<NString> shown;
    notes->text(shown);
    EXPECT_NE(ut::text(shown).find("All changes"), std::string::npos) << "the notes stay";

    EXPECT_TRUE(driver.click(NCocoaUpdaterInfoWindowController::kWindowIdentifier, "m_installButton"));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(statusWindow()->isVisible());
    EXPECT_EQ(dialogLabel(statusWindow(), "m_titleField"), "Downloading update...");
    // Nothing can vouch for the archive here.
    ASSERT_TRUE(driver.pumpUntil([&] { return dialogLabel(statusWindow(), "m_titleField") == "Error: 2006"; }, 20));
    EXPECT_EQ(dialogButton(statusWindow(), "m_rightButton"), "Update manually");
}

// The offer's close box and "Remind me later" put the update off; so does
// closing the status window.
TEST_F(UpdaterWindowsTest, ClosingWindowsCancels)
{
    struct Case {
        const char* how;
        bool closeBox;
    };
    const Case cases[] = { { "close box", true }, { "Remind me later", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        offer(false);
        ASSERT_EQ(updater->state(), kNUpdaterStateUpdateAvailable);
        NLogCapture log;
        if (c.closeBox)
            EXPECT_TRUE(driver.closeWindow(NCocoaUpdaterInfoWindowController::kWindowIdentifier));
        else
            EXPECT_TRUE(driver.click(NCocoaUpdaterInfoWindowController::kWindowIdentifier, "m_cancelButton"));
        EXPECT_TRUE(log.contains("action: cancel."));
        EXPECT_TRUE(log.contains("canceling all operations."));
        EXPECT_EQ(updater->state(), kNUpdaterStateIdle);
        EXPECT_FALSE(dialog->infoWindowController()->window()->isVisible());
    }

    offer(false);
    EXPECT_TRUE(driver.click(NCocoaUpdaterInfoWindowController::kWindowIdentifier, "m_installButton"));
    ASSERT_EQ(updater->state(), kNUpdaterStateDownloading);
    NLogCapture log;
    EXPECT_TRUE(driver.closeWindow(NCocoaUpdaterStatusWindowController::kWindowIdentifier));
    EXPECT_TRUE(log.contains("action: cancel."));
    EXPECT_EQ(updater->state(), kNUpdaterStateIdle);
}

} // namespace
