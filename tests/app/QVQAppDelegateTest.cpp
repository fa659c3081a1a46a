// The application's delegate in-process: the command-line options, the
// start-up and shut-down order, the permissions check, the check for the
// full agent (processes of the virtual Mac), the quit question through the connections informer, the
// host's ending for every reason (each viewer sent the ending's error before
// its close, a waiting approval request refused), the settings and a renewed
// access code reaching the store, the menu, the restart through the relaunch
// tool, and an approval request declined at once. The real agent runs against a gateway port nobody listens on; the
// class factory's termination is recorded instead of run.

#include "app/QVAAskAuthDialogController.h"
#include "app/QVQAppDelegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/coding/NJSON.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NDate.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "ZuShared/stream/NOutputStreamFileRotate.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStream.h"
#include "agent/QVAgent.h"
#include "agent/QVAgentPrefs.h"
#include "agent/QVAgentServer.h"
#include "agent/QVAgentSettingsKeys.h"
#include "app/NUpdater.h"
#include "app/QVAConnectionsInformer.h"
#include "app/QVAPermissionsDialog.h"
#include "app/QVQMainWindowController.h"
#include "app/QVQSettingsEditor.h"
#include "platform/machine/Machine.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiMenuItem.h"
#include "platform/ui/NUiWindow.h"
#include "platform/x11/X11Desktop.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "tests/agent/QVAgentServerTestSupport.h"
#include "tests/protocol/QVPServerTestSupport.h"
#include "tests/transport/QVHyperTestSupport.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestProgramFolder.h"
#include "tests/support/NTestXServer.h"
#include "tests/transport/TransportTestSupport.h"
#include "tests/support/NTestRealServers.h"

using namespace apptest;

namespace {

std::string delegateTestRoot()
{
    static std::string root = [] {
        std::string made = testProgramFolder("zu-app-delegate");
        // The store, the log and the lock of every test in this program live
        // here; the store is the process's one shared instance.
        for (const char* name : { "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME" }) {
            std::string folder = made + "/" + name;
            mkdir(folder.c_str(), 0700);
            setenv(name, folder.c_str(), 1);
        }
        NAppSettingsFile::setApplicationIdentifier(NSTR("org.zu.host"));
        return made;
    }();
    return root;
}

NSmartPtr<NArray> delegateArguments(const std::vector<std::string>& words)
{
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    for (const std::string& word : words)
        array->addObject(str(word));
    return NSmartPtr<NArray>(array.get());
}

size_t delegatePosition(const std::string& log, const std::string& needle)
{
    size_t at = log.find(needle);
    EXPECT_NE(at, std::string::npos) << "not logged: " << needle;
    return at;
}

std::string delegateMenuTitle(int64_t tag)
{
    NSmartPtr<NUiMenuItem> item;
    NUiApplication::shared()->menuItemWithTag(tag, item);
    if (!item)
        return "<none>";
    NSmartPtr<NString> title;
    item->title(title);
    return text(title);
}

bool delegateMenuHidden(int64_t tag)
{
    NSmartPtr<NUiMenuItem> item;
    NUiApplication::shared()->menuItemWithTag(tag, item);
    return item && item->isHidden();
}

std::string delegateLabel(NUiWindow* window, const char* name)
{
    NSmartPtr<NUiControl> control;
    window->control(str(name), control);
    NSmartPtr<NString> value;
    if (auto* label = NCast<NUiLabel>(control.get()))
        label->stringValue(value);
    return text(value);
}

// The approval dialogs showing now.
int delegateOpenDialogs(NUiApplication* application)
{
    int count = 0;
    for (uint64_t i = 0; i < application->windowCount(); ++i) {
        NUiWindow* window = application->windowAt(i);
        if (window->isVisible() && text(window->identifier()) == QVAAskAuthDialogController::kWindowIdentifier)
            ++count;
    }
    return count;
}

void delegateStore(NSmartPtr<NAppSettings>& out)
{
    NAppSettings::sharedInstance(out);
    ASSERT_TRUE(out);
}

// Removes the log files start-up added to the process's logger.
void delegateDropLogFiles()
{
    NSmartPtr<NLogger> logger;
    NLogger::instance(logger);
    NSmartPtr<NArray> outputs;
    logger->outputs(outputs);
    for (uint64_t i = 0; outputs && i < outputs->count(); ++i) {
        auto* output = NCast<NLoggerOutputStream>(outputs->objectAtIndexNoRetain(i));
        NSmartPtr<NOutputStream> stream;
        if (output)
            output->stream(stream);
        if (NCast<NOutputStreamFileRotate>(stream.get()))
            (void)logger->removeOutput(output);
    }
}

uint64_t delegateOutputCount()
{
    NSmartPtr<NLogger> logger;
    NLogger::instance(logger);
    NSmartPtr<NArray> outputs;
    logger->outputs(outputs);
    return outputs ? outputs->count() : 0;
}

class AppDelegateTest : public AppTest {
protected:
    void SetUp() override
    {
        root = delegateTestRoot();
        AppTest::SetUp();
        application = NUiApplication::shared();
        // No code is stored, so start-up makes one.
        NSmartPtr<NAppSettings> store;
        delegateStore(store);
        // A gateway nobody listens on: refused at once, no name to resolve.
        store->setObjectForKey(str("http://127.0.0.1:1/"), kQVAgentSettingGSURL1New);
        for (NString* key : { kQVAgentAccessCodeCrypted, kQVAgentAccessCodeHash, kQVAgentAccessCodeMode,
                 kQVAgentAccessCodeLastUpdateTS, kQVAgentDisableHWH264, kQVAgentProxyMode, kQVAgentProxyHost,
                 kQVAgentProxyPort, kQVAgentProxyUsername, kQVAgentProxyPassword })
            store->removeObjectForKey(key);
        ASSERT_EQ(store->synchronize().m_code, 0);
        // The process's updater: its timers are the test's, so no check
        // runs on its own.
        NUpdater::sharedInstance(updater);
        ASSERT_TRUE(updater);
        updater->setTimerSchedulerForTesting([this](NSmartPtr<NSelector> call, double seconds) {
            updaterTimers.push_back({ call, seconds });
        });
        delegate = makeDelegate();
    }
    void TearDown() override
    {
        if (delegate && delegate->agent())
            delegate->agent()->stop();
        delegate = nullptr;
        // As a fresh process finds it.
        updater->setAutoCheck(false);
        updater->setAppcastURL(nullptr);
        updater->setTimerSchedulerForTesting(nullptr);
        updater = nullptr;
        delegateDropLogFiles();
        AppTest::TearDown();
    }

    NSmartPtr<QVQAppDelegate> makeDelegate()
    {
        NSmartPtr<QVQAppDelegate> made = NMakeObject<QVQAppDelegate>();
        // A lock of its own: an earlier delegate of the test may still hold
        // one until the main loop lets go of it.
        made->setInstanceLockPathForTesting(root + "/" + testing::UnitTest::GetInstance()->current_test_info()->name()
            + "-" + std::to_string(++delegates) + ".lock");
        made->setCrashHandlerSetUpForTesting([] { NLog("AppDelegateTest", nullptr, 3, "crash handler set up"); });
        made->setClassFactoryTerminationForTesting([this] {
            ++terminations;
            NLog("AppDelegateTest", nullptr, 3, "class factory terminated");
        });
        made->installMainMenu(application);
        made->attachToApplication(application);
        return made;
    }

    void launch(const std::vector<std::string>& words = { "zu-host" })
    {
        delegate->applicationDidFinishLaunching(delegateArguments(words));
    }

    std::string storedText(NString* key)
    {
        NSmartPtr<NAppSettings> store;
        NAppSettings::sharedInstance(store);
        NSmartPtr<NString> value;
        store->stringForKey(key, value);
        return text(value);
    }

    std::string root;
    NUiApplication* application = nullptr;
    NSmartPtr<QVQAppDelegate> delegate;
    int terminations = 0;
    int delegates = 0;
    NUiDriver driver;
    NSmartPtr<NUpdater> updater;
    std::vector<std::pair<NSmartPtr<NSelector>, double>> updaterTimers;
};

// The options as the walk reads them, the program's path included.
TEST(QVQAppDelegateOptions, ReadsForcedDataCentreAndFeed)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* dataCentre; // null: none forced
        bool appcastGiven;
        const char* appcast;
    };
    const Case cases[] = {
        { { "zu-host" }, nullptr, false, nullptr },
        { { "zu-host", "--dc" }, nullptr, false, nullptr },
        { { "zu-host", "--dc", "eu1" }, "eu1", false, nullptr },
        { { "zu-host", "--dc", "eu1", "--dc", "us2" }, "us2", false, nullptr },
        { { "--dc", "eu1" }, "eu1", false, nullptr },
        // The value of "--dc" is skipped, even one that looks like an option.
        { { "zu-host", "--dc", "--appcast=https://f.example/" }, "--appcast=https://f.example/", false, nullptr },
        { { "zu-host", "--appcast=https://f.example/feed.xml" }, nullptr, true, "https://f.example/feed.xml" },
        { { "zu-host", "--appcast:https://f.example/" }, nullptr, true, "https://f.example/" },
        { { "zu-host", "--appcast" }, nullptr, false, nullptr },
        { { "zu-host", "--appcast=" }, nullptr, true, "" },
        { { "zu-host", "--appcast=a", "--appcast=b", "--ui=plain" }, nullptr, true, "b" },
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& word : c.arguments)
            joined += word + " ";
        SCOPED_TRACE(joined);
        QVQAppLaunchOptions options;
        QVQAppDelegate::readOptions(delegateArguments(c.arguments), options);
        EXPECT_EQ(text(options.forcedDataCentre), c.dataCentre ? c.dataCentre : "<null>");
        EXPECT_EQ(options.appcastGiven, c.appcastGiven);
        EXPECT_EQ(text(options.appcastURLOverride), c.appcast ? c.appcast : "<null>");
    }
}

TEST(QVQAppDelegateOptions, VersionTextReadsTheBuildsLeadingNumber)
{
    struct Case {
        const char* shortVersion;
        const char* build;
        const char* text;
    };
    const Case cases[] = {
        { "1.2", "345", "1.2 (345)" },
        { "1.0.0", "1", "1.0.0 (1)" },
        { "2.0", "12abc", "2.0 (12)" },
        { "2.1", "build", "2.1 (0)" },
        { "3", "", "3 (0)" },
        { "4.1", "-7", "4.1 (-7)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shortVersion) + "/" + c.build);
        NSmartPtr<NString> version;
        QVQAppDelegate::versionText(str(c.shortVersion), str(c.build), version);
        EXPECT_EQ(text(version), c.text);
    }
}

// Given with only its separator, the feed is empty and the settings' feed
// is not used; not given, the settings' feed is.
TEST_F(AppDelegateTest, EmptyFeedOverrideStillReplacesTheSetting)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    settings->setObjectForKey(str("https://settings.example/feed.xml"), kQVAgentSettingAppcastURL);
    struct Case {
        std::vector<std::string> arguments;
        const char* feed;
    };
    const Case cases[] = {
        { { "zu-host", "--appcast=" }, "" },
        { { "zu-host", "--appcast=https://o.example/" }, "https://o.example/" },
        { { "zu-host" }, "https://settings.example/feed.xml" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        delegate = makeDelegate();
        launch(c.arguments);
        NSmartPtr<NString> feed;
        delegate->appcastURL(settings, feed);
        EXPECT_EQ(text(feed), c.feed);
        delegate->agent()->stop();
    }
}

// The updater checks the "--appcast" feed (or the settings') 5 s after
// start and then at the settings' interval, only announcing what it finds;
// it knows the manual-update page, the application and the system.
TEST_F(AppDelegateTest, ConfiguresTheUpdater)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* feed;
    };
    const Case cases[] = {
        { { "zu-host" }, ZU_APPCAST_URL },
        { { "zu-host", "--appcast=http://127.0.0.1:1/feed.xml" }, "http://127.0.0.1:1/feed.xml" },
        { { "zu-host", "--appcast=" }, "" },
    };
    NSmartPtr<NString> identifier, shortVersion, build;
    application->bundleIdentifier(identifier);
    application->shortVersion(shortVersion);
    application->buildVersion(build);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        delegate = makeDelegate();
        updaterTimers.clear();
        launch(c.arguments);
        EXPECT_EQ(text(updater->appcastURL()), c.feed);
        EXPECT_EQ(text(updater->manualUpdateURL()), ZU_MANUAL_UPDATE_URL);
        EXPECT_EQ(updater->currentBuild(), std::atoi(text(build).c_str()));
        EXPECT_TRUE(updater->simpleMode());
        EXPECT_TRUE(updater->autoCheck());
        EXPECT_EQ(updater->firstCheckDelay(), 5);
        EXPECT_EQ(updater->checkInterval(), 21600);
        ASSERT_EQ(updaterTimers.size(), 1u);
        EXPECT_EQ(updaterTimers[0].second, 5);
        NSmartPtr<NString> application, system;
        updater->queryParameters()->getString(str("a"), application);
        updater->queryParameters()->getString(str("si"), system);
        EXPECT_EQ(text(application), text(identifier) + ":" + text(shortVersion) + ":" + text(build));
        EXPECT_EQ(text(system), "OSX_12.6.1");
        if (!*c.feed) {
            NLogCapture log;
            updaterTimers[0].first->invoke();
            EXPECT_TRUE(log.contains("empty appcast url, skip checking."));
        }
        delegate->agent()->stop();
        updater->setAutoCheck(false);
        updater->setAppcastURL(nullptr);
    }
}

TEST_F(AppDelegateTest, StartsAndShutsDownInOrder)
{
    NLogCapture log;
    NLogCapture startup;
    launch();
    // The permissions check waits for the next turn of the main loop.
    EXPECT_FALSE(startup.contains("perms: screen"));
    ASSERT_EQ(delegate->exitStatus(), 0);
    ASSERT_TRUE(delegate->agent());
    EXPECT_TRUE(delegate->agent()->isStarted());
    NUiWindow* window = driver.window(QVQMainWindowController::kWindowIdentifier);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKey());
    EXPECT_TRUE(application->isActive());
    EXPECT_EQ(delegateMenuTitle(kQVQMenuAbout), "About Zu Host");
    EXPECT_EQ(delegateMenuTitle(kQVQMenuQuit), "Quit Zu Host");
    EXPECT_EQ(delegateMenuTitle(kQVQMenuHelpItem), "Zu Host Help");
    EXPECT_EQ(delegateMenuTitle(kQVQMenuSelectAll), "Select all");
    NSmartPtr<NString> version;
    delegate->agent()->copyVersion(version);
    EXPECT_EQ(text(version), "1.0.0 (1)");

    NLogCapture later;
    NMainRunLoop::shared()->runFor(0.05);
    EXPECT_TRUE(later.contains("perms: screen 1, ax 1, mic 1, disk 1."));
    EXPECT_FALSE(delegate->permissionsDialog());
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil(
        [&] { return delegateLabel(window, "m_statusField") == "No connection"; }, 10.0));

    application->terminate(nullptr);
    EXPECT_TRUE(application->isTerminated());
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(delegate->agent()->isStarted());
    const std::string& lines = log.text();
    size_t order[] = {
        delegatePosition(lines, "crash handler set up"),
        delegatePosition(lines, "applicationDidFinishLaunching:."),
        delegatePosition(lines, "loading prefs."),
        delegatePosition(lines, "settings:"),
        delegatePosition(lines, "changing appcast URL to [https://"),
        delegatePosition(lines, "scheduling first check in 5 seconds."),
        delegatePosition(lines, "agent is starting"),
        delegatePosition(lines, "applicationShouldTerminate:."),
        delegatePosition(lines, "applicationWillTerminate:."),
        delegatePosition(lines, "agent is stopping"),
        delegatePosition(lines, "agent stopped"),
        delegatePosition(lines, "class factory terminated"),
    };
    for (size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(order[i - 1], order[i]) << "step " << i;
}

// The host opens its X display before its log file: what it said then (what
// it shares, and that frames are read without shared memory) is written to
// the log file once that is set up.
TEST_F(AppDelegateTest, TheSharedXDisplayIsWrittenToTheLogFile)
{
    NTestXServer server("640x480x24", { "-extension", "MIT-SHM" });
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
    // The file is shared with the other tests of the program: only what
    // this launch adds counts.
    auto logFile = [&] {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/XDG_STATE_HOME")) {
            if (entry.path().filename() == "agentQC.log")
                return entry.path().string();
        }
        return std::string();
    };
    auto contents = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string before = logFile().empty() ? std::string() : contents(logFile());

    launch();
    ASSERT_EQ(delegate->exitStatus(), 0);
    std::string path = logFile();
    ASSERT_FALSE(path.empty());
    std::string written = contents(path).substr(before.size());
    EXPECT_NE(written.find("sharing X display " + server.name() + " (XGetImage)"), std::string::npos) << written;
    EXPECT_NE(written.find("frames are read with XGetImage"), std::string::npos);
}

// The host's own opening lines (the desktop chosen and why, the sound)
// come before its log file exists: they are written to it once it is open,
// once each, in their order.
TEST_F(AppDelegateTest, TheHostsOpeningLinesAreWrittenToTheLogFile)
{
    auto logFile = [&] {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/XDG_STATE_HOME")) {
            if (entry.path().filename() == "agentQC.log")
                return entry.path().string();
        }
        return std::string();
    };
    auto contents = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string before = logFile().empty() ? std::string() : contents(logFile());
    delegate->addOpeningLine(kNLogLevelInfo, "desktop chosen: the GNOME session: XDG_SESSION_TYPE is wayland");
    delegate->addOpeningLine(kNLogLevelWarn, "no sound is shared: no server answers");

    launch();
    ASSERT_EQ(delegate->exitStatus(), 0);
    std::string path = logFile();
    ASSERT_FALSE(path.empty());
    std::string written = contents(path).substr(before.size());
    size_t chosen = written.find("desktop chosen: the GNOME session: XDG_SESSION_TYPE is wayland");
    size_t sound = written.find("no sound is shared: no server answers");
    ASSERT_NE(chosen, std::string::npos) << written;
    ASSERT_NE(sound, std::string::npos) << written;
    EXPECT_LT(chosen, sound);
    EXPECT_EQ(written.find("no sound is shared", sound + 1), std::string::npos) << "said once";
}

// A stored code is shown in the settings description only as "<REDACTED>",
// in clear, Base64 or hashed form; a code the agent makes at start is
// stored at once.
TEST_F(AppDelegateTest, KeepsTheCodeOutOfTheLogAndInTheStore)
{
    NSmartPtr<QVAgentSettings> stored = agenttest::freshSettings();
    QVAgentAccessCodeSettings code;
    code.m_mode = kQVAccessCodeModeAutomatic;
    code.m_accessCode = str("Kq4821");
    hashAccessCode(code.m_accessCode, code.m_accessCodeHash);
    code.m_lastUpdateTS = NDate::absoluteNow();
    stored->setAccessCodeInfo(code);
    NSmartPtr<NAppSettings> store;
    delegateStore(store);
    ASSERT_EQ(QVAgentPrefs::save(kQVAgentPrefsVariantQuickConnect, stored, store).m_code, 0);

    NLogCapture log;
    launch();
    const std::string& lines = log.text();
    EXPECT_NE(lines.find("<REDACTED>"), std::string::npos);
    for (const std::string& secret : { std::string("Kq4821"), std::string("S3E0ODIx"), text(code.m_accessCodeHash) })
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
    delegate->agent()->stop();

    // No code stored: the one made at start is there afterwards, the same
    // the agent holds.
    store->removeObjectForKey(kQVAgentAccessCodeCrypted);
    store->removeObjectForKey(kQVAgentAccessCodeHash);
    delegate = makeDelegate();
    launch();
    NSmartPtr<QVAgentSettings> running;
    delegate->agent()->copySettings(running);
    std::string made = text(running->accessCodeInfo().m_accessCode);
    ASSERT_EQ(made.size(), 6u);
    EXPECT_NE(made, "Kq4821");
    NSmartPtr<NData> decoded;
    NBase64Decode(str(storedText(kQVAgentAccessCodeCrypted)), decoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded->bytes()), decoded->length()), made);
    // And on disk, not only in the store's memory.
    NSmartPtr<NAppSettingsFile> fromDisk = NMakeObject<NAppSettingsFile>(NCast<NAppSettingsFile>(store.get())->path());
    NSmartPtr<NString> onDisk;
    fromDisk->stringForKey(kQVAgentAccessCodeCrypted, onDisk);
    EXPECT_EQ(text(onDisk), storedText(kQVAgentAccessCodeCrypted));
}

// Every settingsChanged reaches the store's file.
TEST_F(AppDelegateTest, SavesSettingsOnEveryChange)
{
    launch();
    NSmartPtr<NAppSettings> store;
    delegateStore(store);
    for (bool value : { true, false }) {
        NSmartPtr<QVAgentSettings> changed;
        delegate->agent()->copySettings(changed);
        NSmartPtr<NNumber> number;
        NNumber::withBool(value, number);
        changed->setObjectForKey(number, kQVAgentDisableHWH264);
        delegate->agent()->applySettings(changed);
        NSmartPtr<NAppSettingsFile> fromDisk = NMakeObject<NAppSettingsFile>(NCast<NAppSettingsFile>(store.get())->path());
        NSmartPtr<NObject> saved;
        fromDisk->objectForKey(kQVAgentDisableHWH264, saved);
        ASSERT_TRUE(NCast<NNumber>(saved.get())) << value;
        EXPECT_EQ(NCast<NNumber>(saved.get())->boolValue(), value);
    }
}

// The settings window opened from the main window's Preferences, with
// the real agent and store: each proxy choice applied and a custom code set
// are in the store's file as ntool reads it back, and the proxy's password
// reaches neither the log nor the dump.
TEST_F(AppDelegateTest, TheSettingsWindowWritesTheStore)
{
    const char* ntool = std::getenv("NTOOL");
    if (!ntool || !NOracle::available(ntool))
        ZU_REAL_SERVER_MISSING("NTOOL names no ntool program");
    // The process's store may have been made before this program's tests
    // pointed the configuration folder elsewhere: ntool is told its file.
    NSmartPtr<NAppSettings> store;
    delegateStore(store);
    auto* file = NCast<NAppSettingsFile>(store.get());
    ASSERT_TRUE(file);
    std::string command = std::string(ntool) + " prefs-dump --store '" + text(file->path()) + "'";
    auto dump = [&](NSmartPtr<NDictionary>& out) {
        std::string output;
        ASSERT_TRUE(NOracle::run(command, {}, output)) << output;
        NSmartPtr<NObject> parsed;
        ASSERT_EQ(NJSON::parse(str(output), parsed).m_code, 0) << output;
        out = NCast<NDictionary>(parsed.get());
        ASSERT_TRUE(out) << output;
    };
    auto dumped = [](NDictionary* values, NString* key) {
        NSmartPtr<NObject> value;
        values->objectForKey(key, value);
        if (auto* number = NCast<NNumber>(value.get()))
            return std::to_string(number->int64Value());
        return text(NCast<NString>(value.get()));
    };
    NLogCapture log;
    launch();
    ASSERT_TRUE(driver.click(QVQMainWindowController::kWindowIdentifier, "m_settingsButton"));
    const char* window = QVQSettingsEditor::kWindowIdentifier;
    ASSERT_TRUE(driver.window(window));
    ASSERT_TRUE(driver.clickToolbarItem(window, "m_toolbar", QVQSettingsEditor::kNetworkItem));

    // Typed and applied within one turn of the loop: a state notification
    // of the agent, which reconnects all along, would put the stored proxy
    // back into the fields.
    struct Case {
        const char* radio;
        const char* mode;
    };
    const Case cases[] = { { "m_socksProxyButton", "custom" }, { "m_httpProxyButton", "http" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(driver.click(window, c.radio));
        ASSERT_TRUE(driver.replaceText(window, "m_proxyAddressField", "proxy.zu.invalid"));
        ASSERT_TRUE(driver.replaceText(window, "m_proxyPortField", "1080"));
        ASSERT_TRUE(driver.replaceText(window, "m_proxyUsernameField", "ann"));
        ASSERT_TRUE(driver.replaceText(window, "m_proxyPasswordField", "Pr0xyPa55"));
        ASSERT_TRUE(driver.click(window, "m_proxyApplyButton"));
        NSmartPtr<NDictionary> values;
        dump(values);
        EXPECT_EQ(dumped(values, kQVAgentProxyMode), c.mode);
        EXPECT_EQ(dumped(values, kQVAgentProxyHost), "proxy.zu.invalid");
        EXPECT_EQ(dumped(values, kQVAgentProxyPort), "1080");
        EXPECT_EQ(dumped(values, kQVAgentProxyUsername), "ann");
        EXPECT_EQ(dumped(values, kQVAgentProxyPassword), "<REDACTED>");
        EXPECT_EQ(storedText(kQVAgentProxyPassword), "Pr0xyPa55");
    }
    // The environment's settings: "none", the custom proxy kept for later.
    ASSERT_TRUE(driver.click(window, "m_systemProxyButton"));
    ASSERT_TRUE(driver.click(window, "m_proxyApplyButton"));
    NSmartPtr<NDictionary> values;
    dump(values);
    EXPECT_EQ(dumped(values, kQVAgentProxyMode), "none");
    EXPECT_EQ(dumped(values, kQVAgentProxyHost), "proxy.zu.invalid");

    ASSERT_TRUE(driver.clickToolbarItem(window, "m_toolbar", QVQSettingsEditor::kAccessCodeItem));
    ASSERT_TRUE(driver.click(window, "m_accessCodeCustomButton"));
    ASSERT_TRUE(driver.replaceText(window, "m_accessCodeCustomField", "Zq12x"));
    ASSERT_TRUE(driver.click(window, "m_accessCodeCustomSetButton"));
    dump(values);
    EXPECT_EQ(dumped(values, kQVAgentAccessCodeMode), "1");
    EXPECT_EQ(dumped(values, kQVAgentAccessCodeHash), "<REDACTED>");
    NSmartPtr<NString> hash;
    hashAccessCode(str("Zq12x"), hash);
    EXPECT_EQ(storedText(kQVAgentAccessCodeHash), text(hash));

    ASSERT_TRUE(driver.closeWindow(window));
    EXPECT_FALSE(delegate->mainWindowController()->settingsEditor());
    // The agent made the environment's settings the process's proxy; the
    // next tests start without one.
    NProxySettings::setCurrent(nullptr);
    const std::string& lines = log.text();
    for (const char* secret : { "Pr0xyPa55", "Zq12x" })
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
    EXPECT_EQ(lines.find(text(hash)), std::string::npos);
}

// The full agent runs: one alert, an exit, and nothing else started.
TEST_F(AppDelegateTest, FullAgentIsOfferedInsteadOfStarting)
{
    std::string installed = root + "/apps";
    mkdir(installed.c_str(), 0700);
    mkdir((installed + "/Quovari Agent").c_str(), 0700);
    struct Case {
        const char* processes;
        int64_t answer;
        const char* title;      // null: no alert, the application starts
        std::vector<std::string> buttons;
        const char* opened;     // relative to `installed`, or null
        const char* logLine;
    };
    const Case cases[] = {
        { R"(["QVAgentService"])", kNUiAlertDefaultReturn, "Quovari Agent Installed",
            { "Start Quovari Agent", "Quit" }, "/Quovari Agent", "user wants to start Quovari Agent." },
        { R"(["ZurovavEreveService"])", kNUiAlertAlternateReturn, "Quovari Agent Installed",
            { "Start Quovari Agent", "Quit" }, nullptr, "user wants to quit." },
        // Its bundle is not installed: only Quit. The name is longer than the
        // kernel keeps and is still found.
        { R"(["MSNDAgentService"])", kNUiAlertDefaultReturn, "Morvane Sundrell Agent Installed", { "Quit" }, nullptr,
            nullptr },
        // Two of a name are not the full agent.
        { R"(["QVAgentService", "QVAgentService"])", 0, nullptr, {}, nullptr, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processes);
        ASSERT_EQ(vmac::Machine::resetForTesting((std::string(R"({"processes": {"list": )") + c.processes + "}}").c_str())
                      .m_code,
            0);
        application->resetForTesting();
        delegate = makeDelegate();
        delegate->setFullAgentPathForTesting((installed + "/%N").c_str());
        NLogCapture log;
        uint64_t outputs = delegateOutputCount();
        std::vector<std::string> seen;
        application->setAlertResponder([&](NUiAlert* alert) -> std::optional<NUiAlertAnswer> {
            NSmartPtr<NString> message, informative;
            alert->messageText(message);
            alert->informativeText(informative);
            seen.push_back(text(message));
            seen.push_back(text(informative));
            for (uint64_t i = 0; i < alert->buttonCount(); ++i) {
                NSmartPtr<NString> title;
                alert->buttonTitle(i, title);
                seen.push_back(text(title));
            }
            return NUiAlertAnswer { c.answer, 0 };
        });
        launch();
        if (!c.title) {
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(delegate->exitStatus(), 0);
            EXPECT_TRUE(delegate->agent());
            delegate->agent()->stop();
            delegateDropLogFiles();
            continue;
        }
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0], c.title);
        std::string agentName = std::string(c.title).substr(0, std::string(c.title).rfind(" Installed"));
        EXPECT_EQ(seen[1], "The " + agentName + " is already installed. Use the " + agentName
                + " instead of Zu Host to give remote access to this computer.");
        EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()), c.buttons);
        EXPECT_EQ(delegate->exitStatus(), 1);
        EXPECT_TRUE(application->isTerminated());
        EXPECT_FALSE(delegate->agent());
        EXPECT_EQ(delegateOutputCount(), outputs) << "no log file";
        NSmartPtr<NMutableArray> opened;
        application->openedItems(opened);
        EXPECT_EQ(opened->count(), uint64_t(c.opened ? 1 : 0));
        if (c.opened && opened->count() == 1)
            EXPECT_EQ(text(NCast<NString>(opened->objectAtIndexNoRetain(0))), installed + c.opened);
        if (c.logLine)
            EXPECT_TRUE(log.contains(c.logLine));
    }
}

// Hands the agent server's approval requests to the agent's list, as the
// agent does with its own server's.
class DelegateAskForwarder : public NObject {
    N_CLASS(DelegateAskForwarder, NObject)
public:
    void forward(NSmartPtr<QVAgentServer> server, NSmartPtr<QVPServer> viewer,
        NSmartPtr<QVPServerAuthCredentials> credentials)
    {
        agent->askAuth.invoke(server.get(), viewer.get(), credentials.get());
    }
    QVAgent* agent = nullptr;
};

// Viewers that ask the person at the host, on an agent server of their own
// whose requests reach the agent's list as the agent's own server's do;
// every answer the viewers are given is recorded.
class DelegateAskingViewers {
public:
    explicit DelegateAskingViewers(QVAgent* agent)
        : m_rig(askingSettings())
    {
        m_rig.server->setAuthTimersForTesting(0.02, 60.0);
        m_rig.server->setAuthResultHookForTesting([this](QVPServer*, int32_t result) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results.push_back(result);
        });
        m_rig.server->start();
        m_forwarder = NMakeObject<DelegateAskForwarder>();
        m_forwarder->agent = agent;
        m_rig.server->askAuthWanted.add(m_forwarder.get(), &DelegateAskForwarder::forward, nullptr);
    }
    ~DelegateAskingViewers()
    {
        for (const std::unique_ptr<Asking>& asking : m_asking)
            asking->server->stop();
        m_rig.server->askAuthWanted.removeTarget(m_forwarder.get());
        m_rig.server->setAuthResultHookForTesting(nullptr);
    }

    // A viewer asks to control the screen; its request is on its way to
    // the main thread.
    void ask(const char* uid)
    {
        auto asking = std::make_unique<Asking>();
        NSmartPtr<QVPServerParams> params = agentservertest::gatewayParams("T", nullptr);
        params->setMachineUid(str(uid));
        bool systemAuth = false;
        m_rig.server->prepareServerParams(params, systemAuth);
        ASSERT_TRUE(transporttest::socketPair(asking->viewer, asking->host));
        m_rig.server->createServer(asking->host.input, asking->host.output, nullptr, params, systemAuth,
            asking->server);
        ASSERT_TRUE(asking->server);
        NSmartPtr<QVPServerAuthCredentials> credentials = NMakeObject<QVPServerAuthCredentials>();
        credentials->m_method = 3;
        credentials->m_intent = 101;
        m_rig.server->authRequestForTesting(asking->server, credentials);
        m_asking.push_back(std::move(asking));
    }
    // The answers given so far, in order.
    std::vector<int32_t> results()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

private:
    struct Asking {
        NSmartPtr<QVPServer> server;
        transporttest::StreamPair viewer, host;
    };
    static NSmartPtr<QVAgentSettings> askingSettings()
    {
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        settings->setObjectForKey(agentservertest::serverTestBool(true), kQVAgentAllowAskForKobaOrFT);
        return settings;
    }

    agentservertest::ServerUnderTest m_rig;
    NSmartPtr<DelegateAskForwarder> m_forwarder;
    std::vector<std::unique_ptr<Asking>> m_asking;
    std::mutex m_mutex;
    std::vector<int32_t> m_results;
};

class DelegateTestInformer {
public:
    explicit DelegateTestInformer(FakeAgent* agent, bool withClient)
    {
        ClientFields client;
        client.sessionId = "tok";
        client.name = "Grace";
        client.serviceType = "qvp";
        client.systemSessionId = kOwnSession;
        client.actions = { "disconnect" };
        agent->m_clients = makeClients(withClient ? std::vector<ClientFields> { client } : std::vector<ClientFields> {});
        QVAConnectionsInformer::initWithAgent(agent, informer);
        informer->updateState();
        informer->window()->orderFront();
        window = informer->window();
    }
    NSmartPtr<QVAConnectionsInformer> informer;
    NSmartPtr<NUiWindow> window;
};

// Quitting asks the informer: the person's answer decides; with nothing to
// disconnect, or an informer whose controller is gone, nobody is asked.
TEST_F(AppDelegateTest, QuitGoesThroughTheInformer)
{
    struct Case {
        const char* name;
        bool withClient;
        bool stale;
        int64_t answer;
        NUiTerminateReply reply;
        int alerts;
        std::vector<std::string> actions;
        bool windowClosed;
    };
    const Case cases[] = {
        { "disconnect all", true, false, kNUiAlertDefaultReturn, NUiTerminateReply::Now, 1, { "tok:disconnect" }, true },
        { "cancel", true, false, kNUiAlertAlternateReturn, NUiTerminateReply::Cancel, 1, {}, false },
        { "no client", false, false, 0, NUiTerminateReply::Now, 0, {}, true },
        { "stale", true, true, 0, NUiTerminateReply::Now, 0, {}, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        application->resetForTesting();
        // A quit the person agreed to ends the host: each case a new one.
        delegate = makeDelegate();
        agent = NMakeObject<FakeAgent>();
        DelegateTestInformer informer(agent, c.withClient);
        if (c.stale) {
            // A window of the informer's kind whose controller is gone.
            informer.window->close();
            informer.informer = nullptr;
            NUiWindow::create(str(QVAConnectionsInformer::kWindowIdentifier), informer.window);
            informer.window->orderFront();
        }
        int alerts = 0;
        application->setAlertResponder([&](NUiAlert*) -> std::optional<NUiAlertAnswer> {
            ++alerts;
            return NUiAlertAnswer { c.answer, 0 };
        });
        NLogCapture log;
        EXPECT_EQ(delegate->applicationShouldTerminate(application), int32_t(c.reply));
        EXPECT_EQ(alerts, c.alerts);
        EXPECT_EQ(agent->m_sessionActions, c.actions);
        EXPECT_EQ(informer.window->isClosed(), c.windowClosed);
        EXPECT_TRUE(log.contains("asking window to close:"));
        EXPECT_EQ(log.contains("stale window:"), c.stale);
    }
}

// A second quit request while the question shows (another Ctrl-C) does not
// stack a second question; SIGTERM ends without asking.
TEST_F(AppDelegateTest, RepeatedQuitWaitsAndSigtermDoesNotAsk)
{
    DelegateTestInformer informer(agent, true);
    int alerts = 0;
    int32_t inner = -1;
    application->setAlertResponder([&](NUiAlert*) -> std::optional<NUiAlertAnswer> {
        ++alerts;
        inner = delegate->applicationShouldTerminate(application);
        return NUiAlertAnswer { kNUiAlertAlternateReturn, 0 };
    });
    application->terminate(nullptr);
    EXPECT_EQ(alerts, 1);
    EXPECT_EQ(inner, int32_t(NUiTerminateReply::Cancel));
    EXPECT_FALSE(application->isTerminated());

    delegate->endHost(QVQHostEnding::signalled(SIGTERM));
    EXPECT_EQ(alerts, 1);
    EXPECT_TRUE(application->isTerminated());
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(agent->m_sessionActions.empty());
}

// A signal while the quit question shows: the question goes as Escape
// takes it away (nothing is disconnected by it), and the application ends
// once, for the signal's reason.
TEST_F(AppDelegateTest, ASignalWhileTheQuitQuestionShowsEndsWithoutIt)
{
    DelegateTestInformer informer(agent, true);
    int alerts = 0;
    bool answered = false;
    application->setAlertResponder([&](NUiAlert* alert) -> std::optional<NUiAlertAnswer> {
        ++alerts;
        delegate->endHost(QVQHostEnding::signalled(SIGTERM));
        answered = !alert->isShowing();
        return std::nullopt;
    });
    application->terminate(nullptr);
    EXPECT_EQ(alerts, 1);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(application->isTerminated());
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(agent->m_sessionActions.empty());
    EXPECT_EQ(delegate->ending().text, "host terminated by SIGTERM");
}

// Every approval request opens its own dialog, and each dialog's answer
// reaches its own viewer: Deny refuses with -5, Allow admits.
TEST_F(AppDelegateTest, ApprovalRequestsOpenADialogEachAnsweredOnItsOwn)
{
    launch();
    DelegateAskingViewers viewers(delegate->agent());

    // Two viewers ask at once: two dialogs, each answering its own request.
    NLogCapture log;
    viewers.ask("viewer-ask-1");
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return delegateOpenDialogs(application) == 1; }, 5.0));
    viewers.ask("viewer-ask-2");
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return delegateOpenDialogs(application) == 2; }, 5.0));
    EXPECT_TRUE(log.contains("agent asking for auth:"));
    EXPECT_TRUE(viewers.results().empty()) << "nobody answered yet";

    // The oldest dialog is the first viewer's: Deny refuses it alone.
    ASSERT_TRUE(driver.click(QVAAskAuthDialogController::kWindowIdentifier, "m_denyButton"));
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return viewers.results().size() == 1; }, 5.0));
    EXPECT_EQ(delegateOpenDialogs(application), 1);
    ASSERT_TRUE(driver.click(QVAAskAuthDialogController::kWindowIdentifier, "m_allowButton"));
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return viewers.results().size() == 2; }, 5.0));
    EXPECT_EQ(viewers.results(), (std::vector<int32_t> { -5, 0 }));
    EXPECT_EQ(delegateOpenDialogs(application), 0);
}

// Every reason to end the host goes one way: the approval request still
// waiting is refused as Deny refuses it (-5), the viewer connected is sent
// the ending's error before its connection closes, and only once it has
// gone (it leaves on the error, or is closed after the terminate delay)
// does the application end, with the ending's exit status.
TEST_F(AppDelegateTest, EndingTellsEveryViewerWhyBeforeTheHostEnds)
{
    struct Case {
        const char* name;
        std::function<void(QVQAppDelegate*)> end;
        int32_t code;
        const char* text;
        int exitStatus;
        const char* message;
        bool viewerLeaves;
    };
    const QVQHostEnding lost { -10149, "display lost", "the X display :5 is lost", 1 };
    const Case cases[] = {
        { "the person quits", [](QVQAppDelegate*) { NUiApplication::shared()->terminate(nullptr); }, -10135,
            "user initiated disconnect", 0, nullptr, true },
        { "SIGTERM", [](QVQAppDelegate* d) { d->endHost(QVQHostEnding::signalled(SIGTERM)); }, -10135,
            "host terminated by SIGTERM", 0, "ended by SIGTERM: every viewer was told why", false },
        { "a lost desktop", [&](QVQAppDelegate* d) { d->endHost(lost); }, -10149, "display lost", 1,
            "the X display :5 is lost", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        application->resetForTesting();
        delegate = makeDelegate();
        launch();
        int terminationsBefore = terminations;

        // A viewer on the agent's own server, told to listen directly.
        NSmartPtr<QVAgentServer> agentServer;
        delegate->agent()->agentServerForTesting(agentServer);
        ASSERT_TRUE(agentServer);
        int64_t port = hypertest::freePort(SOCK_STREAM);
        NSmartPtr<QVAgentSettings> direct = agentservertest::directSettings(port, true, false);
        agentServer->setSettings(direct.get(), true);
        port = agentservertest::settleOnDirectPort(agentServer, direct.get(), port);
        ASSERT_GT(port, 0);
        int64_t viewerPort = 0;
        int viewer = agentservertest::connectLoopback(port, viewerPort);
        ASSERT_GE(viewer, 0);
        NSmartPtr<NArray> servers;
        ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] {
            agentServer->localServersForTesting(servers);
            return servers && servers->count() == 1;
        }, 5.0));
        NCast<QVPServer>(servers->objectAtIndexNoRetain(0))->setTerminateDelayForTesting(0.2);

        // And a request waiting for the person.
        DelegateAskingViewers asking(delegate->agent());
        asking.ask("viewer-asking");
        ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] { return delegateOpenDialogs(application) == 1; }, 5.0));

        NLogCapture log;
        c.end(delegate.get());
        EXPECT_TRUE(delegate->isEnding());
        EXPECT_EQ(asking.results(), std::vector<int32_t> { -5 });
        EXPECT_EQ(delegateOpenDialogs(application), 0);
        EXPECT_FALSE(application->isTerminated()) << "the viewer is still connected";

        std::string expected = agentservertest::legacyFrame(101, qvpservertest::textOf(qvpservertest::errorBody(c.code, c.text)));
        std::string received;
        bool closed = false;
        if (c.viewerLeaves) {
            ASSERT_TRUE(NMainRunLoop::shared()->runUntil([&] {
                char buffer[256];
                ssize_t n = recv(viewer, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    received.append(buffer, size_t(n));
                return received.size() >= expected.size();
            }, 5.0));
            close(viewer);
            viewer = -1;
        } else {
            received = agentservertest::receiveUntilClosed(viewer, 5.0, closed);
            EXPECT_TRUE(closed);
        }
        EXPECT_EQ(received, expected);
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return application->isTerminated(); }, 5.0));
        EXPECT_EQ(terminations, terminationsBefore + 1);
        EXPECT_EQ(delegate->exitStatus(), c.exitStatus);
        EXPECT_TRUE(log.contains(std::string("ending the host: ") + c.text + "."));
        if (c.message)
            EXPECT_TRUE(log.contains(c.message));
        // A second reason while ending changes nothing.
        delegate->endHost(QVQHostEnding::signalled(SIGHUP));
        EXPECT_EQ(delegate->ending().text, c.text);
        if (viewer >= 0)
            close(viewer);
    }
}

// The permissions check one turn after start-up: the dialog opens for what
// remote control needs (screen, input, sound), not for disk access alone;
// asked for, it opens whatever is granted, and a newer one replaces it.
TEST_F(AppDelegateTest, PermissionsCheckOpensTheDialogForWhatRemoteControlNeeds)
{
    struct Case {
        const char* machine;
        const char* line;
        const char* rows; // screen, accessibility, microphone: G granted, R request; null: no dialog
    };
    const Case cases[] = {
        { "{}", "perms: screen 1, ax 1, mic 1, disk 1.", nullptr },
        { R"({"permissions": {"fullDiskAccess": false}})", "perms: screen 1, ax 1, mic 1, disk 0.", nullptr },
        { R"({"permissions": {"screenRecording": false}})", "perms: screen 0, ax 1, mic 1, disk 1.", "RGG" },
        { R"({"events": {"accessibilityTrusted": false}})", "perms: screen 1, ax 0, mic 1, disk 1.", "GRG" },
        { R"({"permissions": {"microphone": false, "fullDiskAccess": false}})", "perms: screen 1, ax 1, mic 0, disk 0.",
            "GGR" },
    };
    const char* buttons[] = { "m_screenRecButton", "m_accessibilityButton", "m_microphoneButton" };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        ASSERT_EQ(vmac::Machine::resetForTesting(c.machine).m_code, 0);
        delegate = makeDelegate();
        NLogCapture log;
        launch();
        NMainRunLoop::shared()->runFor(0.05);
        EXPECT_TRUE(log.contains(c.line));
        NUiWindow* window = driver.window(QVAPermissionsDialog::kWindowIdentifier);
        ASSERT_EQ(window != nullptr, c.rows != nullptr);
        ASSERT_EQ(delegate->permissionsDialog() != nullptr, c.rows != nullptr);
        if (window) {
            EXPECT_TRUE(window->isKey());
            EXPECT_EQ(window->frame().x, (1920 - window->frame().width) / 2);
            // Quick-connect: neither automation nor disk access is offered.
            EXPECT_TRUE(driver.control(QVAPermissionsDialog::kWindowIdentifier, "m_diskButton")->isHidden());
            for (size_t i = 0; i < std::size(buttons); ++i)
                EXPECT_EQ(driver.control(QVAPermissionsDialog::kWindowIdentifier, buttons[i])->isEnabled(),
                    c.rows[i] == 'R')
                    << buttons[i];
            window->close();
        }
        delegate->agent()->stop();
    }

    NSmartPtr<QVAPermissionsDialog> first(delegate->permissionsDialog());
    delegate->showPermissionsDialog(true);
    NSmartPtr<NUiWindow> forced(driver.window(QVAPermissionsDialog::kWindowIdentifier));
    ASSERT_TRUE(forced);
    EXPECT_NE(delegate->permissionsDialog(), first.get());
    delegate->showPermissionsDialog(true);
    EXPECT_TRUE(forced->isClosed());
    NUiWindow* replacement = driver.window(QVAPermissionsDialog::kWindowIdentifier);
    ASSERT_TRUE(replacement);
    EXPECT_NE(replacement, forced.get());
    EXPECT_FALSE(driver.control(QVAPermissionsDialog::kWindowIdentifier, "m_screenRecButton")->isEnabled());
}

// The menu: help and feedback hidden without an address, the about panel,
// reopen bringing the main window back.
TEST_F(AppDelegateTest, MenuFollowsTheAddressesAndReopenShowsTheWindow)
{
    delegate->setAddressesForTesting("", "https://feedback.example/");
    launch();
    EXPECT_TRUE(delegateMenuHidden(kQVQMenuHelpItem));
    EXPECT_FALSE(delegateMenuHidden(kQVQMenuFeedback));
    EXPECT_FALSE(driver.chooseMenuItem(kQVQMenuHelpItem));
    delegate->helpAction(nullptr);
    EXPECT_TRUE(driver.chooseMenuItem(kQVQMenuFeedback));
    NSmartPtr<NMutableArray> opened;
    application->openedItems(opened);
    ASSERT_EQ(opened->count(), uint64_t(1));
    EXPECT_EQ(text(NCast<NString>(opened->objectAtIndexNoRetain(0))), "https://feedback.example/");
    // Items that need a desktop behind them cannot be chosen.
    EXPECT_FALSE(driver.chooseMenuItem(kQVQMenuCut));

    EXPECT_TRUE(driver.chooseMenuItem(kQVQMenuAbout));
    NUiWindow* about = driver.window("NUiAboutPanel");
    ASSERT_TRUE(about);
    EXPECT_EQ(delegateLabel(about, "copyright"), "Copyright 2026 the Zu authors");

    NUiWindow* window = driver.window(QVQMainWindowController::kWindowIdentifier);
    ASSERT_TRUE(window->miniaturize());
    EXPECT_TRUE(application->reopen());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMiniaturized());
    EXPECT_TRUE(window->isKey());

    EXPECT_TRUE(driver.chooseMenuItem(kQVQMenuQuit));
    EXPECT_TRUE(application->isTerminated());
}

// Restarting starts the relaunch tool with this process's id, the program
// and the arguments it was given, then quits.
TEST_F(AppDelegateTest, RestartHandsTheRunToTheRelaunchTool)
{
    std::string tool = root + "/relaunch-" + std::to_string(getpid()) + ".sh";
    std::string record = tool + ".out";
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << ".part' && mv '" << record << ".part' '"
               << record << "'\n";
    }
    chmod(tool.c_str(), 0700);
    delegate->setRelaunchToolForTesting(tool);
    launch({ "zu-host", "--dc", "eu 1" });
    delegate->restartApp();
    EXPECT_TRUE(application->isTerminated());
    std::string written;
    for (int i = 0; i < 500 && written.empty(); ++i) {
        std::ifstream in(record);
        std::stringstream all;
        all << in.rdbuf();
        written = all.str();
        if (written.empty())
            usleep(10000);
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(written, std::to_string(getpid()) + "\n" + self + "\n--dc\neu 1\n");
    unlink(tool.c_str());
    unlink(record.c_str());

    // A tool that cannot start: the application still quits.
    application->resetForTesting();
    delegate = makeDelegate();
    delegate->setRelaunchToolForTesting(root + "/no-such-tool");
    launch();
    delegate->restartApp();
    EXPECT_TRUE(application->isTerminated());
}

} // namespace
