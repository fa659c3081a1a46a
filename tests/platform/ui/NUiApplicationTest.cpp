#include "platform/ui/NUiApplication.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/thread/NNotification.h"
#include "ZuShared/thread/NNotificationCenter.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiMenuItem.h"
#include "platform/ui/NUiWindow.h"
#include "tests/platform/ui/NUiTestSupport.h"
#include "tests/support/TestTemporaryPath.h"

using uitest::str;
using uitest::text;

namespace {

class AppDelegate : public NObject {
    N_CLASS(AppDelegate, NObject)
public:
    int32_t shouldTerminate(NUiApplication*)
    {
        m_log.push_back("should");
        return int32_t(m_reply);
    }
    void willTerminate(NUiApplication*) { m_log.push_back("will"); }
    void quit(NUiMenuItem* item) { m_log.push_back("menu:" + std::to_string(item->tag())); }
    void appearanceChanged(NNotification* notification)
    {
        NSmartPtr<NObject> sender;
        notification->object(sender);
        m_log.push_back(sender.get() == NUiApplication::shared() ? "appearance" : "appearance:other");
    }

    NUiTerminateReply m_reply = NUiTerminateReply::Now;
    std::vector<std::string> m_log;
};

using NUiApplicationTest = uitest::UiTest;

TEST_F(NUiApplicationTest, TerminationAsksThenTellsAndCanWait)
{
    NUiApplication* application = NUiApplication::shared();
    NSmartPtr<AppDelegate> delegate = NMakeObject<AppDelegate>();
    application->setShouldTerminate(NUiShouldTerminate::createWeak(delegate.get(), &AppDelegate::shouldTerminate));
    application->willTerminateList().addWeak(delegate.get(), &AppDelegate::willTerminate);

    delegate->m_reply = NUiTerminateReply::Cancel;
    application->terminate(nullptr);
    EXPECT_FALSE(application->isTerminated());

    delegate->m_reply = NUiTerminateReply::Later;
    application->terminate(nullptr);
    EXPECT_TRUE(application->isTerminationPending());
    application->terminate(nullptr); // while pending: not asked again
    application->replyToApplicationShouldTerminate(false);
    EXPECT_FALSE(application->isTerminated());
    application->terminate(nullptr);
    application->replyToApplicationShouldTerminate(true);
    EXPECT_TRUE(application->isTerminated());
    EXPECT_EQ(delegate->m_log, (std::vector<std::string> { "should", "should", "should", "will" }));
}

TEST_F(NUiApplicationTest, ADelegateThatIsGoneLetsTheApplicationEnd)
{
    NUiApplication* application = NUiApplication::shared();
    NSmartPtr<AppDelegate> delegate = NMakeObject<AppDelegate>();
    delegate->m_reply = NUiTerminateReply::Cancel;
    application->setShouldTerminate(NUiShouldTerminate::createWeak(delegate.get(), &AppDelegate::shouldTerminate));
    application->willTerminateList().addWeak(delegate.get(), &AppDelegate::willTerminate);
    delegate = nullptr;
    application->terminate(nullptr);
    EXPECT_TRUE(application->isTerminated());
}

TEST_F(NUiApplicationTest, MenuItemsByTagActOnlyWhenShownAndEnabled)
{
    NUiApplication* application = NUiApplication::shared();
    NSmartPtr<AppDelegate> delegate = NMakeObject<AppDelegate>();
    const struct {
        int64_t tag;
        const char* title;
        bool hidden;
    } items[] = { { 101, "About Zu Host", false }, { 108, "Quit Zu Host", false }, { 305, "Feedback", true } };
    for (const auto& entry : items) {
        NSmartPtr<NUiMenuItem> item;
        NUiMenuItem::create(entry.tag, str(entry.title), item);
        item->setHidden(entry.hidden);
        item->setAction(NUiMenuAction::createWeak(delegate.get(), &AppDelegate::quit));
        application->addMenuItem(item);
    }
    NSmartPtr<NUiMenuItem> quit;
    application->menuItemWithTag(108, quit);
    ASSERT_TRUE(quit);
    quit->setTitle(str("Quit"));
    NUiDriver driver;
    EXPECT_TRUE(driver.chooseMenuItem(108));
    EXPECT_FALSE(driver.chooseMenuItem(305)); // hidden
    EXPECT_FALSE(driver.chooseMenuItem(999)); // none
    quit->setEnabled(false);
    EXPECT_FALSE(driver.chooseMenuItem(108));
    EXPECT_EQ(delegate->m_log, std::vector<std::string> { "menu:108" });

    NSmartPtr<NMutableDictionary> snapshot;
    driver.snapshot(snapshot);
    NSmartPtr<NArray> menu;
    snapshot->getArray(str("menu"), menu);
    ASSERT_EQ(menu->count(), 3u);
    EXPECT_EQ(uitest::stringAt(NCast<NDictionary>(menu->objectAtIndexNoRetain(1)), "title"), "Quit");
}

TEST_F(NUiApplicationTest, AboutPanelShowsTheBundleFacts)
{
    NUiApplication* application = NUiApplication::shared();
    NSmartPtr<NString> name, version, build, identifier;
    application->localizedName(name);
    application->shortVersion(version);
    application->buildVersion(build);
    application->bundleIdentifier(identifier);
    EXPECT_EQ(text(identifier), "org.zu.host");
    EXPECT_FALSE(text(name).empty());

    NSmartPtr<NMutableDictionary> options;
    NMutableDictionary::create(options);
    options->setObjectForKey(str("Copyright 2026 someone"), str("Copyright"));
    application->activateIgnoringOtherApps(true);
    application->orderFrontStandardAboutPanel(options);
    EXPECT_TRUE(application->isActive());
    NUiDriver driver;
    auto label = [&](const char* id) {
        NSmartPtr<NString> value;
        driver.controlAs<NUiLabel>("NUiAboutPanel", id)->stringValue(value);
        return text(value);
    };
    EXPECT_EQ(label("applicationName"), text(name));
    EXPECT_EQ(label("version"), "Version " + text(version) + " (" + text(build) + ")");
    EXPECT_EQ(label("copyright"), "Copyright 2026 someone");
    // Centred on the visible frame.
    NUiRect frame = driver.window("NUiAboutPanel")->frame();
    NUiRect visible = application->visibleFrame();
    EXPECT_DOUBLE_EQ(frame.x + frame.width / 2, visible.x + visible.width / 2);
    EXPECT_DOUBLE_EQ(frame.y + frame.height / 2, visible.y + visible.height / 2);
}

TEST_F(NUiApplicationTest, OpensThroughXdgOpenWithTheItemAsOneArgument)
{
    // A stand-in xdg-open on PATH writes the argument it got.
    std::string pattern = testpath::temporaryPattern("zu-xdg");
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const std::string directory = pattern;
    const std::string output = directory + "/opened";
    {
        std::ofstream script(directory + "/xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << output << "'\n";
    }
    chmod((directory + "/xdg-open").c_str(), 0755);
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    setenv("PATH", (directory + ":" + savedPath).c_str(), 1);

    NUiApplication* application = NUiApplication::shared();
    application->setLaunchesForTesting(true);
    const char* tricky = "https://zu.invalid/a?b=1&c=$(touch /tmp/zu-never) \"q\"";
    EXPECT_TRUE(application->openURL(str(tricky)));
    EXPECT_TRUE(application->openFile(str("/tmp/report one.txt")));
    EXPECT_FALSE(application->openURL(str("--help")));
    EXPECT_FALSE(application->openURL(str("")));
    EXPECT_FALSE(application->openFile(nullptr));
    setenv("PATH", savedPath.c_str(), 1);

    // xdg-open runs in the background: wait for both lines, a second at most.
    std::string written;
    NUiDriver driver;
    driver.pumpUntil([&] {
        std::ifstream in(output);
        std::stringstream all;
        all << in.rdbuf();
        written = all.str();
        return std::count(written.begin(), written.end(), '\n') >= 2;
    }, 1.0);
    EXPECT_NE(written.find(std::string(tricky) + "\n"), std::string::npos);
    EXPECT_NE(written.find("/tmp/report one.txt\n"), std::string::npos);
    EXPECT_NE(access("/tmp/zu-never", F_OK), 0);

    NSmartPtr<NMutableArray> opened;
    application->openedItems(opened);
    ASSERT_EQ(opened->count(), 2u);
    EXPECT_EQ(text(NCast<NString>(opened->objectAtIndexNoRetain(1))), "/tmp/report one.txt");
    std::string command = "rm -rf '" + directory + "'";
    EXPECT_EQ(system(command.c_str()), 0);
}

class NoticeRecorder : public NObject {
    N_CLASS(NoticeRecorder, NObject)
public:
    void notice(NString* text) { notices.push_back(uitest::text(text)); }
    std::vector<std::string> notices;
};

// Without a desktop (no xdg-open, or one with nothing to open with) the
// person is told what to open instead, once per item, at once or when the
// opener has failed.
TEST_F(NUiApplicationTest, AMissingOrFailingOpenerTellsThePersonWhatToOpen)
{
    std::string pattern = testpath::temporaryPattern("zu-xdg");
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const std::string directory = pattern;
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    NUiApplication* application = NUiApplication::shared();
    application->setLaunchesForTesting(true);
    NSmartPtr<NoticeRecorder> recorder = NMakeObject<NoticeRecorder>();
    application->noticeList().addWeak(recorder.get(), &NoticeRecorder::notice);

    setenv("PATH", directory.c_str(), 1);
    EXPECT_FALSE(application->openURL(str("https://zu.invalid/help")));
    EXPECT_EQ(recorder->notices, std::vector<std::string> { "Open https://zu.invalid/help in a browser" });

    {
        std::ofstream script(directory + "/xdg-open");
        script << "#!/bin/sh\nexit 3\n";
    }
    chmod((directory + "/xdg-open").c_str(), 0755);
    EXPECT_TRUE(application->openFile(str("/tmp/a folder")));
    setenv("PATH", savedPath.c_str(), 1);
    NUiDriver driver;
    EXPECT_TRUE(driver.pumpUntil([&] { return recorder->notices.size() == 2; }, 10.0));
    EXPECT_EQ(recorder->notices,
        (std::vector<std::string> { "Open https://zu.invalid/help in a browser", "Open /tmp/a folder in a file manager" }));
    std::string command = "rm -rf '" + directory + "'";
    EXPECT_EQ(system(command.c_str()), 0);
}

TEST_F(NUiApplicationTest, AppearanceChangeIsPosted)
{
    NUiApplication* application = NUiApplication::shared();
    NSmartPtr<AppDelegate> delegate = NMakeObject<AppDelegate>();
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    center->addObserver(NNotificationCallback::create(delegate.get(), &AppDelegate::appearanceChanged),
        str(kNUiAppearanceDidChangeNotification), nullptr);
    EXPECT_EQ(application->appearance(), NUiAppearance::Light);
    application->setAppearance(NUiAppearance::Dark);
    application->setAppearance(NUiAppearance::Dark); // no change, no post
    application->setAppearance(NUiAppearance::Light);
    center->removeObserver(delegate.get(), nullptr, nullptr);
    EXPECT_EQ(delegate->m_log, (std::vector<std::string> { "appearance", "appearance" }));
}

} // namespace
