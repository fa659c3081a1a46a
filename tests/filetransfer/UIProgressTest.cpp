// The download window: its lines, its controls, Cancel, and the error
// alert.
#include "filetransfer/UIProgress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiProgressIndicator.h"
#include "platform/ui/NUiWindow.h"
#include "tests/filetransfer/FileContractTestSupport.h"
#include "tests/platform/ui/NUiTestSupport.h"
#include "tests/support/NLogCapture.h"

namespace uiprogresstest {

using contracttest::Request;
using contracttest::RecordingSource;
using contracttest::utf8;
using contracttest::bytes;
using contracttest::Item;
using contracttest::fileItem;
using contracttest::folderItem;
using contracttest::linkItem;
using contracttest::makeIndex;
using contracttest::pump;
using contracttest::LaterSteps;
using contracttest::later;
using contracttest::PanelSeen;
using contracttest::answerSavePanel;

using UIProgressTest = uitest::UiTest;

TEST(UIProgressLines, StatusLine)
{
    struct Case {
        double total;
        double done;
        int64_t rate;
        const char* line;
    };
    const Case cases[] = {
        // The unit follows the total: exactly 1 MiB is still shown in KB.
        { 1048576, 0, 0, "0.00 KB of 1024.00 KB - ~ estimating time" },
        { 1048577, 524288, 0, "0.50 MB of 1.00 MB - ~ estimating time" },
        { 1024, 512, 0, "512.00 B of 1024.00 B - ~ estimating time" },
        { 1025, 1025, 0, "1.00 KB of 1.00 KB - ~ estimating time" },
        { 1073741825, 1073741824, 0, "1.00 GB of 1.00 GB - ~ estimating time" },
        // 100,000,000 bytes left at 1,000,000 bytes per second: 100 s,
        // shown as 1 minute.
        { 100000000, 0, 8000000, "0.00 MB of 95.37 MB - 1000.00 KB/s 1 minutes remaining" },
        { 13107200, 1638400, 6800000, "1.56 MB of 12.50 MB - 850.00 KB/s 13 seconds remaining" },
        { 4e9, 0, 8000, "0.00 GB of 3.73 GB - 1.00 KB/s 1111 hours remaining" },
        // Below 8 bit/s there is no whole byte per second: no estimate.
        { 100000000, 0, 7, "0.00 MB of 95.37 MB - ~ estimating time" },
        { 100000000, 0, 8, "0.00 MB of 95.37 MB - 0.00 KB/s 27777 hours remaining" },
        { 100000000, 0, -5, "0.00 MB of 95.37 MB - ~ estimating time" },
        // Nothing left, or more written than announced: no time left.
        { 2048, 4096, 16000, "4.00 KB of 2.00 KB - 2.00 KB/s 0 seconds remaining" },
        // A time too long to count is shown at the largest count.
        { 9.2e18, 0, 8, "0.00 GB of 8568167686.46 GB - 0.00 KB/s 2147483647 hours remaining" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(UIProgress::statusLine(c.total, c.done, c.rate), c.line);
    }
    EXPECT_EQ(UIProgress::fileLine(2, 5, utf8("Photos/a.jpg").get()), "(2/5) - Photos/a.jpg");
    EXPECT_EQ(UIProgress::fileLine(0, 1, nullptr), "(0/1) - ...");
}

// The window as the contract builds and drives it from the main thread.
TEST_F(UIProgressTest, WindowShowsTheDownload)
{
    NLogCapture log;
    NSmartPtr<UIProgress> progress = NMakeObject<UIProgress>(5, 2097152.0);
    EXPECT_EQ(NUiDriver().window("UIProgress"), nullptr);
    progress->buildWindow();
    NUiDriver driver;
    NSmartPtr<NUiWindow> window(driver.window("UIProgress"));
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->level(), UIProgress::kStatusWindowLevel);
    EXPECT_EQ(window->styleMask(), kNUiWindowTitled);
    EXPECT_EQ(window->frame().width, 500);
    EXPECT_EQ(window->frame().height, 137);
    NSmartPtr<NString> value;
    window->title(value);
    EXPECT_EQ(uitest::text(value), "Download clipboard");
    driver.controlAs<NUiLabel>("UIProgress", "titleLabel")->stringValue(value);
    EXPECT_EQ(uitest::text(value), "Download clipboard");
    driver.controlAs<NUiLabel>("UIProgress", "m_fileLabel")->stringValue(value);
    EXPECT_EQ(uitest::text(value), "(0/5) - ...");
    NUiButton* cancel = driver.controlAs<NUiButton>("UIProgress", "m_cancelButton");
    ASSERT_TRUE(cancel);
    cancel->title(value);
    EXPECT_EQ(uitest::text(value), "Cancel");

    progress->setCurrentFile(utf8("/a.txt"), 2);
    driver.controlAs<NUiLabel>("UIProgress", "m_fileLabel")->stringValue(value);
    EXPECT_EQ(uitest::text(value), "(2/5) - a.txt");
    progress->setDone(524288);
    NUiProgressIndicator* bar = driver.controlAs<NUiProgressIndicator>("UIProgress", "m_progressBar");
    EXPECT_DOUBLE_EQ(bar->doubleValue(), 25);
    driver.controlAs<NUiLabel>("UIProgress", "m_statusLabel")->stringValue(value);
    EXPECT_EQ(uitest::text(value), "0.50 MB of 2.00 MB - ~ estimating time");
    progress->setRate(8388608);
    driver.controlAs<NUiLabel>("UIProgress", "m_statusLabel")->stringValue(value);
    EXPECT_EQ(uitest::text(value), "0.50 MB of 2.00 MB - 1048.58 KB/s 1 seconds remaining");

    // Cancel disables itself and is remembered until reset; showing the
    // window again enables it.
    EXPECT_FALSE(progress->isCancelClicked());
    EXPECT_TRUE(driver.click("UIProgress", "m_cancelButton"));
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_TRUE(progress->isCancelClicked());
    progress->resetCancel();
    EXPECT_FALSE(progress->isCancelClicked());
    progress->setVisible(false);
    EXPECT_FALSE(window->isVisible());
    progress->setVisible(true);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_EQ(window->level(), UIProgress::kStatusWindowLevel);

    progress->destroy();
    EXPECT_TRUE(window->isClosed());
    EXPECT_EQ(driver.window("UIProgress"), nullptr);
    EXPECT_FALSE(progress->isCancelClicked());
    progress = nullptr;
    EXPECT_TRUE(log.contains("UIProgress::UIProgress"));
    EXPECT_TRUE(log.contains("UIProgress::destroy"));
    EXPECT_TRUE(log.contains("UIProgress::~UIProgress"));
}

TEST_F(UIProgressTest, DownloadErrorAlert)
{
    std::vector<std::string> seen;
    NUiApplication::shared()->setAlertResponder([&](NUiAlert* alert) -> std::optional<NUiAlertAnswer> {
        NSmartPtr<NString> message;
        NSmartPtr<NString> informative;
        NSmartPtr<NString> button;
        alert->messageText(message);
        alert->informativeText(informative);
        alert->buttonTitle(0, button);
        seen.push_back(uitest::text(message) + "|" + uitest::text(informative) + "|" + uitest::text(button) + "|"
            + std::to_string(alert->buttonCount()) + "|" + std::to_string(int(alert->style())));
        return NUiAlertAnswer { kNUiAlertFirstButtonReturn, 0 };
    });
    UIProgress::postDownloadErrorAlert();
    EXPECT_TRUE(seen.empty()) << "posted, not run at once";
    pump();
    EXPECT_EQ(seen, (std::vector<std::string> {
                        "File download failed|Error of create or write file data|OK|1|"
                        + std::to_string(int(NUiAlert::Style::Critical)) }));
}

} // namespace uiprogresstest
