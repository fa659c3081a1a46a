#include "app/QVQAppDelegate.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NAppSettings.h"
#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputStream.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NProcessLookup.h"
#include "ZuShared/system/NSystemDirectories.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NTimer.h"
#include "agent/QVAgent.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentPrefs.h"
#include "agent/QVAgentServer.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "app/NUpdater.h"
#include "app/QVAConnectionsInformer.h"
#include "app/QVAPermissionsDialog.h"
#include "app/QVQInstanceLock.h"
#include "app/QVQMainWindowController.h"
#include "app/ZuImmediateCrashHandler.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/Intervals.h"
#include "platform/machine/Machine.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiMenuItem.h"
#include "platform/ui/NUiWindow.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"

#define kModule "AppDelegate"

// The deployment's addresses and the full agent's install path come from the
// build (see the top CMakeLists.txt).
#ifndef ZU_HELP_URL
#define ZU_HELP_URL ""
#endif
#ifndef ZU_FEEDBACK_URL
#define ZU_FEEDBACK_URL ""
#endif
#ifndef ZU_FULL_AGENT_PATH
#define ZU_FULL_AGENT_PATH "/opt/%N"
#endif

extern char** environ;

namespace {

// The answer a declined approval gets: asking is not permitted.
// The log file's threshold: every line up to debug.
constexpr int32_t kAppLogFileLevel = 3;
// Seconds from start-up to the first look at the update feed.
constexpr double kAppFirstUpdateCheckSeconds = 5.0;
// While the host ends: how often it looks whether every session has
// stopped, and how long past the sessions' own terminate delay it waits.
constexpr double kAppEndingCheckSeconds = 0.05;
constexpr double kAppEndingGraceSeconds = 1.0;
// Once every session has stopped: how long the host waits for the gateway
// to take the request that says so (a gateway that is away fails it at
// once; one that does not answer holds the end no longer than this).
constexpr double kAppGatewayToldSeconds = 10.0;

NSmartPtr<NString> appString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    if (!string)
        NString::withUTF8String("", string);
    return string;
}

std::string appText(NString* string)
{
    return string ? string->stdString() : std::string();
}

std::string appLocalized(const char* text, const char* comment)
{
    NSmartPtr<NString> localized;
    NLocalizedString(text, comment, localized);
    return appText(localized);
}

// A localised text with its "%@" and "%N" placeholders filled in order. The
// text is never used as a format: a translation cannot smuggle conversions
// into it.
std::string appFill(std::string format, std::initializer_list<std::string> values)
{
    size_t at = 0;
    for (const std::string& value : values) {
        size_t atSign = format.find("%@", at);
        size_t atN = format.find("%N", at);
        size_t place = std::min(atSign, atN);
        if (place == std::string::npos)
            break;
        format.replace(place, 2, value);
        at = place + value.size();
    }
    return format;
}

// The system console of this platform: standard error, one line per call
// with the time, the program and its process id, as desktop programs log
// there.
void appSystemConsole(const std::string& text)
{
    timeval now {};
    gettimeofday(&now, nullptr);
    tm local {};
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char stamp[64];
    size_t length = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(stamp + length, sizeof stamp - length, ".%03d", int(now.tv_usec / 1000));
    std::string line = std::string(stamp) + " " + program_invocation_short_name + "[" + std::to_string(getpid())
        + "] " + text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

std::string appLocalizedName()
{
    NSmartPtr<NString> name;
    NUiApplication::shared()->localizedName(name);
    return appText(name);
}

bool appIsFolder(const std::string& path)
{
    struct stat status {};
    return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string appDescription(NObject* object)
{
    if (!object)
        return "(null)";
    NSmartPtr<NString> description;
    object->description(description);
    return appText(description);
}

struct AppFullAgent {
    const char* processName;
    const char* displayName;
};

constexpr AppFullAgent kAppFullAgents[] = {
    { "MSNDAgentService", "Morvane Sundrell Agent" },
    { "ZurovavEreveService", "Quovari Agent" },
    { "QVAgentService", "Quovari Agent" },
};

struct AppMenuText {
    int64_t tag;
    const char* title;
    const char* comment;
};

// Titles with "%@" take the application's name.
constexpr AppMenuText kAppMenuTexts[] = {
    { kQVQMenuAbout, "About %@", "[Mac] Main Menu - app menuitem; product name" },
    { kQVQMenuFeedback, "Send feedback...", "[Mac] Main Menu - app menuitem" },
    { kQVQMenuPreferences, "Preferences", "[Mac] Main Menu - app menuitem" },
    { kQVQMenuServices, "Services", "[Mac] Main Menu - app menuitem" },
    { kQVQMenuHide, "Hide %@", "[Mac] Main Menu - app menuitem; product name" },
    { kQVQMenuHideOthers, "Hide others", "[Mac] Main Menu - app menuitem" },
    { kQVQMenuShowAll, "Show all", "[Mac] Main Menu - app menuitem" },
    { kQVQMenuQuit, "Quit %@", "[Mac] Main Menu - app menuitem; product name" },
    { kQVQMenuFile, "File", "Main Menu - Menu Item" },
    { kQVQMenuCloseWindow, "Close window", "Main Menu - Menu Item" },
    { kQVQMenuEdit, "Edit", "Main Menu - Menu Item" },
    { kQVQMenuCut, "Cut", "Main Menu - Menu Item" },
    { kQVQMenuCopy, "Copy", "Main Menu - Menu Item" },
    { kQVQMenuPaste, "Paste", "Main Menu - Menu Item" },
    { kQVQMenuDelete, "Delete", "Main Menu - Menu Item" },
    { kQVQMenuSelectAll, "Select all", "Main Menu - Menu Item" },
    { kQVQMenuHelp, "Help", "Main Menu - Menu Item" },
    { kQVQMenuHelpItem, "%@ Help", "[Mac] Main Menu - app menuitem; product name" },
};

} // namespace

QVQAppDelegate::QVQAppDelegate()
    : m_helpURL(ZU_HELP_URL)
    , m_feedbackURL(ZU_FEEDBACK_URL)
    , m_fullAgentPath(ZU_FULL_AGENT_PATH)
    , m_gatewayToldSeconds(kAppGatewayToldSeconds)
{
    NMutableArray::create(m_askAuthDialogControllers);
}

QVQAppDelegate::~QVQAppDelegate()
{
    if (m_agent) {
        m_agent->stateChanged.removeTarget(this);
        m_agent->settingsChanged.removeTarget(this);
        m_agent->askAuth.removeTarget(this);
        m_agent->askAuthEnded.removeTarget(this);
    }
    if (m_mainWindowController)
        m_mainWindowController->setApplicationDelegate(nullptr);
}

void QVQAppDelegate::setAddressesForTesting(const char* help, const char* feedback)
{
    m_helpURL = help ? help : "";
    m_feedbackURL = feedback ? feedback : "";
}

// MARK: - The application's menu and callbacks

void QVQAppDelegate::installMainMenu(NUiApplication* application)
{
    // The standard actions of an edit menu and of the application menu's
    // window management need a desktop behind them: those items stay, with
    // their titles, but cannot be chosen here.
    const int64_t inert[] = { kQVQMenuServices, kQVQMenuHide, kQVQMenuHideOthers, kQVQMenuShowAll, kQVQMenuCut,
        kQVQMenuCopy, kQVQMenuPaste, kQVQMenuDelete, kQVQMenuSelectAll };
    NSmartPtr<NUiMenuItem> applicationMenu;
    NUiMenuItem::create(kQVQMenuApplication, appString(appLocalizedName()), applicationMenu);
    application->addMenuItem(applicationMenu);
    for (const AppMenuText& text : kAppMenuTexts) {
        NSmartPtr<NUiMenuItem> item;
        NUiMenuItem::create(text.tag, appString(text.title), item);
        bool isInert = std::find(std::begin(inert), std::end(inert), text.tag) != std::end(inert);
        bool isMenu = text.tag % 100 == 0;
        if (isInert)
            item->setEnabled(false);
        else if (!isMenu)
            item->setAction(NUiMenuAction::createWeak(this, &QVQAppDelegate::chooseMenuItem));
        application->addMenuItem(item);
    }
}

void QVQAppDelegate::attachToApplication(NUiApplication* application)
{
    application->setShouldTerminate(NUiShouldTerminate::createWeak(this, &QVQAppDelegate::applicationShouldTerminate));
    application->willTerminateList().addWeak(this, &QVQAppDelegate::applicationWillTerminate);
    application->setShouldHandleReopen(
        NUiShouldHandleReopen::createWeak(this, &QVQAppDelegate::applicationShouldHandleReopen));
}

void QVQAppDelegate::chooseMenuItem(NUiMenuItem* item)
{
    switch (item->tag()) {
    case kQVQMenuAbout:
        showAboutPanel(item);
        break;
    case kQVQMenuFeedback:
        leaveFeedback(item);
        break;
    case kQVQMenuPreferences:
        preferences(item);
        break;
    case kQVQMenuQuit:
        NUiApplication::shared()->terminate(item);
        break;
    case kQVQMenuCloseWindow: {
        NSmartPtr<NUiWindow> window;
        NUiApplication::shared()->keyWindow(window);
        if (window)
            window->performClose(item);
        break;
    }
    case kQVQMenuHelpItem:
        helpAction(item);
        break;
    default:
        break;
    }
}

void QVQAppDelegate::localizeMenu()
{
    NUiApplication* application = NUiApplication::shared();
    std::string appName = appLocalizedName();
    for (const AppMenuText& text : kAppMenuTexts) {
        NSmartPtr<NUiMenuItem> item;
        application->menuItemWithTag(text.tag, item);
        if (item)
            item->setTitle(appString(appFill(appLocalized(text.title, text.comment), { appName })));
    }
}

// MARK: - Start-up

void QVQAppDelegate::readOptions(NArray* arguments, QVQAppLaunchOptions& out)
{
    out = QVQAppLaunchOptions();
    uint64_t count = arguments ? arguments->count() : 0;
    for (uint64_t i = 0; i < count; ++i) {
        NString* argument = NCast<NString>(arguments->objectAtIndexNoRetain(i));
        if (!argument)
            continue;
        if (NIsEqual(argument, NSTR("--dc")) && i + 1 < count) {
            NString* value = NCast<NString>(arguments->objectAtIndexNoRetain(i + 1));
            out.forcedDataCentre = value;
            NLog(kModule, nullptr, 3, "Forced DC %N", value);
            ++i;
            continue;
        }
        // The tenth character separates option and address, whatever it is.
        if (argument->length() >= 10 && argument->hasPrefix(NSTR("--appcast"))) {
            out.appcastGiven = true;
            argument->substringFromIndex(10, out.appcastURLOverride);
        }
    }
}

void QVQAppDelegate::applicationDidFinishLaunching(NArray* arguments)
{
    // Ended before it launched (a SIGTERM at once): nothing is started.
    if (NUiApplication::shared()->isTerminated())
        return;
    m_arguments = arguments;
    QVQAppLaunchOptions options;
    readOptions(arguments, options);
    m_appcastGiven = options.appcastGiven;
    m_appcastURLOverride = options.appcastURLOverride;
    start(options.forcedDataCentre);
}

void QVQAppDelegate::start(NString* forcedDataCentre)
{
    NUiApplication* application = NUiApplication::shared();
    appSystemConsole("UI starting...");
    localizeMenu();
    if (checkForFullAgent())
        return;
    if (!isOnlyInstance()) {
        refuseSecondInstance();
        return;
    }
    setUpCrashHandler();
    openLogFile();
    logDesktop();

    NSmartPtr<NString> bundleIdentifier, shortVersion, buildText;
    application->bundleIdentifier(bundleIdentifier);
    application->shortVersion(shortVersion);
    application->buildVersion(buildText);
    const char* buildDigits = buildText ? buildText->utf8String() : nullptr;
    int32_t build = int32_t(buildDigits ? std::strtol(buildDigits, nullptr, 10) : 0);
    NSmartPtr<NString> version;
    versionText(shortVersion, buildText, version);
    NLog(kModule, this, 2, "applicationDidFinishLaunching:.");

    NSmartPtr<NAppSettings> store;
    NAppSettings::sharedInstance(store);
    NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
    m_defaults = defaults.get();
    NSmartPtr<QVAgentSettings> settings = NMakeObject<QVAgentSettings>(m_defaults.get());
    NLog(kModule, this, 3, "loading prefs.");
    QVAgentPrefs::load(kQVAgentPrefsVariantQuickConnect, store, settings);
    NLog(kModule, this, 3, "settings:");
    // The description shows "<REDACTED>" for the code, its hash and the
    // other secrets.
    NLogObject(kModule, this, 3, settings);
    settings->accessCodeHash(m_savedAccessCodeHash);

    NSmartPtr<NDeviceInfo> device;
    NDeviceInfo::sharedInstance(device);
    int32_t major = 0, minor = 0, patch = 0;
    if (device)
        device->getOSVersion(&major, &minor, &patch);
    NSmartPtr<NString> systemTag;
    NString::withCStringFormat(systemTag, "OSX_%u.%u.%u", unsigned(major), unsigned(minor), unsigned(patch));
    setUpUpdater(settings, bundleIdentifier, shortVersion, build, systemTag);

    NSmartPtr<NMutableArray> capabilities;
    m_defaults->defaultServices(capabilities);
    NSmartPtr<NString> deviceUidSw;
    if (device)
        device->copySoftwareDeviceUID(deviceUidSw);
    m_agent = NMakeObject<QVAgent>(bundleIdentifier.get(), appString(kModuleName).get(), version.get(), true,
        capabilities.get(), deviceUidSw.get(), deviceUidSw.get(), forcedDataCentre);
    m_agent->stateChanged.addWeak(this, &QVQAppDelegate::agentDidUpdateState);
    m_agent->settingsChanged.addWeak(this, &QVQAppDelegate::agentDidUpdateSettings);
    // Queued even when fired on the main thread: the request is handled on
    // a later turn of the main loop.
    m_agent->askAuth.addWeak(this, &QVQAppDelegate::askAuth, static_cast<NRunLoop*>(nullptr));
    // Queued the same way: a request's end is handled after its dialog opened.
    m_agent->askAuthEnded.addWeak(this, &QVQAppDelegate::askAuthEnded, static_cast<NRunLoop*>(nullptr));
    m_agent->applySettings(settings);
    settings = nullptr;

    QVQMainWindowController::create(m_mainWindowController);
    m_mainWindowController->setApplicationDelegate(this);
    m_mainWindowController->setAgent(m_agent.get());
    m_mainWindowController->window()->center();
    m_mainWindowController->window()->makeKeyAndOrderFront();
    application->activateIgnoringOtherApps(true);

    m_agent->start();
    // After launching has finished: on the next turn of the main loop.
    NMainRunLoop::shared()->performAfterDelay(NSelectorWithTarget::create(this, &QVQAppDelegate::checkPermissions),
        0.0);
    appSystemConsole("UI init done.");
}

void QVQAppDelegate::versionText(NString* shortVersion, NString* build, NSmartPtr<NString>& out)
{
    // As a bundle's build number is read: its leading integer, 0 without one.
    const char* digits = build ? build->utf8String() : nullptr;
    long long number = digits ? std::strtoll(digits, nullptr, 10) : 0;
    NString::withCStringFormat(out, "%N (%lld)", shortVersion, number);
}

bool QVQAppDelegate::checkForFullAgent()
{
    const AppFullAgent* found = nullptr;
    for (const AppFullAgent& agent : kAppFullAgents) {
        if (findProcessIdByName(agent.processName) > 0) {
            found = &agent;
            break;
        }
    }
    if (!found)
        return false;

    NUiApplication* application = NUiApplication::shared();
    application->activateIgnoringOtherApps(true);
    std::string appName = appLocalizedName();
    std::string agentName = found->displayName;
    std::string title = appFill(appLocalized("%N Installed", "[Mac] QC - Alert title"), { agentName });
    std::string message = appFill(appLocalized("The %N is already installed. Use the %N instead of %N to give remote "
                                               "access to this computer.",
                                      "[Mac] QC - Alert message"),
        { agentName, agentName, appName });
    std::string startTitle = appFill(appLocalized("Start %N", "[Mac] QC - Alert button"), { agentName });
    std::string quitTitle = appLocalized("Quit", "[Mac] QC - Alert button");
    std::string path = appFill(m_fullAgentPath, { agentName });

    NSmartPtr<NUiAlert> alert;
    if (appIsFolder(path)) {
        NUiAlert::createClassic(appString(title), appString(startTitle), appString(quitTitle), NSTR(""),
            appString(message), alert);
        // Nobody there to answer: nothing is started on anyone's behalf.
        alert->setUnattendedAnswer(kNUiAlertAlternateReturn);
        if (alert->runModal() == kNUiAlertDefaultReturn) {
            NLog(kModule, this, 3, "user wants to start Quovari Agent.");
            application->openFile(appString(path));
        } else {
            NLog(kModule, this, 3, "user wants to quit.");
        }
    } else {
        NUiAlert::createClassic(appString(title), appString(quitTitle), NSTR(""), NSTR(""), appString(message), alert);
        alert->runModal();
    }
    // Nothing else starts: no agent, no log file, no crash handler.
    m_exitStatus = 1;
    application->terminate(this);
    return true;
}

bool QVQAppDelegate::isOnlyInstance()
{
    if (!m_instanceLock)
        m_instanceLock = NMakeObject<QVQInstanceLock>();
    std::string path = m_instanceLockPath;
    if (path.empty()) {
        NSmartPtr<NString> identifier;
        NUiApplication::shared()->bundleIdentifier(identifier);
        path = QVQInstanceLock::defaultPath(identifier);
    }
    switch (m_instanceLock->acquire(path)) {
    case QVQInstanceLock::Outcome::Acquired:
        return true;
    case QVQInstanceLock::Outcome::HeldElsewhere:
        return false;
    case QVQInstanceLock::Outcome::Unavailable:
        break;
    }
    // Refusing to start over a folder that cannot be written would leave the
    // person with no application at all.
    NLog(kModule, this, 1, "cannot tell whether another instance runs; starting anyway.");
    return true;
}

void QVQAppDelegate::refuseSecondInstance()
{
    NUiApplication* application = NUiApplication::shared();
    application->activateIgnoringOtherApps(true);
    std::string appName = appLocalizedName();
    std::string title = appFill(
        appLocalized("%@ is already started", "[Mac] QC One instance checker - alert title; product name"), { appName });
    std::string message = appFill(
        appLocalized("You may have only one instance of %@.", "[Mac] QC One instance checker - alert text; product name"),
        { appName });
    NSmartPtr<NUiAlert> alert;
    NUiAlert::createClassic(appString(title),
        appString(appLocalized("Quit", "[Mac] QC One instance checker - alert button")), NSTR(""), NSTR(""),
        appString(message), alert);
    alert->runModal();
    m_exitStatus = 1;
    application->terminate(this);
}

void QVQAppDelegate::setUpCrashHandler()
{
    if (m_crashHandlerSetUp) {
        m_crashHandlerSetUp();
        return;
    }
    // The delegate sets neither a delegate nor an extra-logs generator.
    NSmartPtr<NString> address;
    ZuImmediateCrashHandler::crashReportURL(address);
    ZuImmediateCrashHandler::sharedInstance()->setupCrashHandlerWithFacilityURL(address);
}

void QVQAppDelegate::openLogFile()
{
    NSmartPtr<NSystemDirectories> directories;
    NSystemDirectories::newInstance(directories);
    NSmartPtr<NString> logs, identifier;
    if (directories)
        directories->logsDirectory(logs);
    NUiApplication::shared()->bundleIdentifier(identifier);
    if (!logs) {
        NLog(kModule, this, 1, "no logs folder: no log file.");
        return;
    }
    NSmartPtr<NString> folder, path;
    logs->stringByAppendingPathComponent(identifier, folder);
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    if (files)
        (void)files->createDirectory(folder, true, nullptr);
    folder->stringByAppendingPathComponent(NSTR(kNLogFileName), path);
    // A file that cannot be opened now is tried again with every line; the
    // stream says so on the console.
    NSmartPtr<NLogger> logger;
    NLogger::instance(logger);
    NSmartPtr<NLoggerOutputStream> output;
    (void)logger->addRotatingFileOutput(path, kNLogFileMaximumSize, kNLogFileMaximumCount, output);
    if (!output)
        return;
    output->setLevel(kAppLogFileLevel);
    // Whoever can reach the host can make it log: a crowd of connections
    // writes the same lines for each. Counted instead beyond a few a
    // second, they cannot rotate the record of earlier sessions out of the
    // five files. (Tests lengthen the second through the scenario.)
    NLogFloodGuard::Limits limits;
    limits.window = vmac::Intervals::seconds("log.floodWindow", limits.window);
    limits.longestWindow = std::max(limits.longestWindow, limits.window);
    output->guardAgainstFloods(limits);
}

void QVQAppDelegate::logDesktop()
{
    NSmartPtr<vmac::Desktop> desktop;
    vmac::Machine::desktop(desktop);
    std::vector<vmac::DesktopNote> notes;
    if (desktop)
        desktop->copyOpeningNotes(notes);
    for (const vmac::DesktopNote& note : notes)
        NLog(kModule, this, note.level, "%s", note.text.c_str());
    for (const auto& [level, text] : m_openingLines)
        NLog(kModule, this, level, "%s", text.c_str());
}

void QVQAppDelegate::appcastURL(QVAgentSettings* settings, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (m_appcastGiven) {
        out = m_appcastURLOverride;
        return;
    }
    if (settings)
        settings->stringForKey(kQVAgentSettingAppcastURL, out);
}

void QVQAppDelegate::setUpUpdater(QVAgentSettings* settings, NString* bundleIdentifier, NString* shortVersion,
    int32_t build, NString* systemTag)
{
    NSmartPtr<NUpdater> updater;
    NUpdater::sharedInstance(updater);
    if (!updater) {
        NLog(kModule, this, 1, "no updater: updates are not checked.");
        return;
    }
    NSmartPtr<NString> feed, manualPage;
    appcastURL(settings, feed);
    settings->stringForKey(kQVAgentSettingManualUpdateURL, manualPage);
    updater->setAppcastURL(feed);
    updater->setManualUpdateURLs(manualPage, nullptr);
    updater->setApplicationInfo(bundleIdentifier, shortVersion, build);
    updater->setSystemInfo(systemTag);
    updater->setFirstCheckDelay(kAppFirstUpdateCheckSeconds);
    updater->setCheckInterval(settings->doubleForKey(kQVAgentSettingAppcastCheckInterval));
    // A newer version is only announced, with the way to its download page.
    updater->setSimpleMode(true);
    updater->setAutoCheck(true);
}

// MARK: - The agent's lists

void QVQAppDelegate::agentDidUpdateState(MQVAgent*)
{
    NUiApplication* application = NUiApplication::shared();
    NSmartPtr<NUiMenuItem> item;
    application->menuItemWithTag(kQVQMenuFeedback, item);
    if (item)
        item->setHidden(m_feedbackURL.empty());
    application->menuItemWithTag(kQVQMenuHelpItem, item);
    if (item)
        item->setHidden(m_helpURL.empty());
    saveRegeneratedAccessCode();
}

void QVQAppDelegate::saveRegeneratedAccessCode()
{
    // The agent renews an expired or missing code on its own and only tells
    // of its new state. Stored now, the code lives as long as its expiry
    // says, not only until the application ends.
    if (!m_agent)
        return;
    NSmartPtr<QVAgentSettings> settings;
    m_agent->copySettings(settings);
    if (!settings || settings->accessCodeMode() != kQVAccessCodeModeAutomatic)
        return;
    NSmartPtr<NString> hash;
    settings->accessCodeHash(hash);
    if (!hash || NIsEqual(hash, m_savedAccessCodeHash))
        return;
    NLog(kModule, this, 3, "saving prefs (new access code)");
    saveSettings(settings);
}

void QVQAppDelegate::agentDidUpdateSettings(MQVAgent* agent)
{
    NSmartPtr<QVAgentSettings> settings;
    if (agent)
        agent->copySettings(settings);
    if (!settings)
        return;
    NLog(kModule, this, 3, "saving prefs");
    saveSettings(settings);
}

void QVQAppDelegate::saveSettings(QVAgentSettings* settings)
{
    NSmartPtr<NAppSettings> store;
    NAppSettings::sharedInstance(store);
    if (!store) {
        NLog(kModule, this, 1, "no settings store: settings not saved.");
        return;
    }
    NResult result = QVAgentPrefs::save(kQVAgentPrefsVariantQuickConnect, settings, store);
    if (result.failed()) {
        NLog(kModule, this, 1, "settings could not be saved: %d.", result.m_code);
        return;
    }
    settings->accessCodeHash(m_savedAccessCodeHash);
}

void QVQAppDelegate::askAuth(QVAgentServer* agentServer, QVPServer* server, QVPServerAuthCredentials* credentials)
{
    NLog(kModule, this, 3, "agent asking for auth:");
    NLogObject(kModule, this, 3, credentials ? credentials->m_info.get() : nullptr);
    openAskAuthDialog(agentServer, server, credentials);
}

void QVQAppDelegate::openAskAuthDialog(QVAgentServer* agentServer, QVPServer* server,
    QVPServerAuthCredentials* credentials)
{
    // Each request gets its own dialog; several may be open at once. The
    // dialog answers the agent server itself, then tells this delegate.
    NSmartPtr<QVAAskAuthDialogController> controller;
    QVAAskAuthDialogController::initWithDelegate(this, agentServer, server, credentials, controller);
    if (!controller)
        return;
    // A request that comes while the host ends is refused as Deny refuses
    // it, without a dialog nobody would see through.
    if (m_ending) {
        controller->denyAction(nullptr);
        return;
    }
    NUiWindow* window = controller->window();
    if (window) {
        window->center();
        window->makeKeyAndOrderFront();
    }
    NUiApplication::shared()->activateIgnoringOtherApps(true);
    m_askAuthDialogControllers->addObject(controller);
}

void QVQAppDelegate::askAuthEnded(QVAgentServer*, QVPServer* server, QVPServerAuthCredentials* credentials)
{
    std::vector<NSmartPtr<QVAAskAuthDialogController>> ended;
    for (uint64_t i = 0; m_askAuthDialogControllers && i < m_askAuthDialogControllers->count(); ++i) {
        QVAAskAuthDialogController* controller
            = NCast<QVAAskAuthDialogController>(m_askAuthDialogControllers->objectAtIndexNoRetain(i));
        if (controller && controller->qvpServer() == server && controller->credentials() == credentials)
            ended.emplace_back(controller);
    }
    // Each leaves the list through askAuthDialogControllerDidFinish.
    for (const NSmartPtr<QVAAskAuthDialogController>& controller : ended)
        controller->requestEnded();
}

void QVQAppDelegate::askAuthDialogControllerDidFinish(QVAAskAuthDialogController* controller)
{
    if (m_askAuthDialogControllers)
        m_askAuthDialogControllers->removeObject(controller);
}

void QVQAppDelegate::checkPermissions()
{
    showPermissionsDialog(false);
}

void QVQAppDelegate::showPermissionsDialog(bool force)
{
    bool screen = QVAPermissionsDialog::haveScreenRecordingPermission();
    bool ax = QVAPermissionsDialog::haveAccessibilityPermission();
    bool mic = QVAPermissionsDialog::haveMicrophonePermission();
    bool disk = QVAPermissionsDialog::haveFullDiskAccess();
    NLog(kModule, this, 2, "perms: screen %d, ax %d, mic %d, disk %d.", screen ? 1 : 0, ax ? 1 : 0, mic ? 1 : 0,
        disk ? 1 : 0);
    // Full disk access alone serves file transfer only: no reason to
    // interrupt the start.
    if (screen && ax && mic && !force)
        return;
    NSmartPtr<NMutableDictionary> params;
    NMutableDictionary::create(params);
    params->setBoolForKey(true, NSTR("isQC"));
    params->setBoolForKey(screen, NSTR("screenRecPerm"));
    params->setBoolForKey(ax, NSTR("accessibilityPerm"));
    params->setBoolForKey(mic, NSTR("microphonePerm"));
    params->setBoolForKey(disk, NSTR("diskPerm"));
    // A newer dialog replaces the one shown before.
    if (m_permsDialog && m_permsDialog->window())
        m_permsDialog->window()->close();
    QVAPermissionsDialog::initWithParams(params, m_permsDialog);
    NUiWindow* window = m_permsDialog->window();
    window->center();
    window->makeKeyAndOrderFront();
}

// MARK: - Menu actions

void QVQAppDelegate::copyHelpURL(NSmartPtr<NString>& out)
{
    out = appString(m_helpURL);
}

void QVQAppDelegate::helpAction(NObject*)
{
    NLogAction(kModule, this, "help.");
    if (!m_helpURL.empty())
        NUiApplication::shared()->openURL(appString(m_helpURL));
}

void QVQAppDelegate::leaveFeedback(NObject*)
{
    NLogAction(kModule, this, "leave feedback.");
    if (!m_feedbackURL.empty())
        NUiApplication::shared()->openURL(appString(m_feedbackURL));
}

void QVQAppDelegate::showAboutPanel(NObject*)
{
    NUiApplication* application = NUiApplication::shared();
    application->activateIgnoringOtherApps(true);
    NSmartPtr<NString> copyright;
    application->copyright(copyright);
    NSmartPtr<NMutableDictionary> options;
    NMutableDictionary::create(options);
    options->setObjectForKey(appString(appText(copyright)), NSTR("Copyright"));
    application->orderFrontStandardAboutPanel(options);
}

void QVQAppDelegate::preferences(NObject*)
{
    NLogAction(kModule, this, "preferences.");
    if (m_mainWindowController)
        m_mainWindowController->showPreferences();
}

void QVQAppDelegate::restartApp()
{
    NLog(kModule, this, 3, "restarting app with Sparkle's relaunch tool.");
    NSmartPtr<NSystemDirectories> directories;
    NSystemDirectories::newInstance(directories);
    NSmartPtr<NString> executable;
    if (directories)
        directories->executablePath(executable);
    std::string program = appText(executable);
    std::string tool = m_relaunchTool;
    if (tool.empty() && !program.empty())
        tool = program.substr(0, program.rfind('/') + 1) + "relaunch";

    // relaunch PID PROGRAM ARGUMENTS...: the arguments this run was given.
    std::vector<std::string> words { tool, std::to_string(getpid()), program };
    for (uint64_t i = 1; m_arguments && i < m_arguments->count(); ++i) {
        NString* argument = NCast<NString>(m_arguments->objectAtIndexNoRetain(i));
        const char* bytes = argument ? argument->fileSystemRepresentation() : nullptr;
        if (bytes)
            words.emplace_back(bytes);
    }
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // The tool must not inherit the blocked termination signals.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    int failed = tool.empty() || program.empty() ? ENOENT
                                                 : posix_spawn(&child, tool.c_str(), nullptr, &attributes, argv.data(),
                                                       environ);
    posix_spawnattr_destroy(&attributes);
    if (failed)
        appSystemConsole("relaunch tool failed to start with \"" + std::string(strerror(failed)) + "\".");
    NUiApplication::shared()->terminate(this);
}

// MARK: - Quitting

bool QVQAppDelegate::applicationShouldHandleReopen(NUiApplication*, bool)
{
    if (m_mainWindowController)
        m_mainWindowController->window()->makeKeyAndOrderFront();
    return true;
}

void QVQAppDelegate::endHost(const QVQHostEnding& ending)
{
    if (m_ending) {
        NLog(kModule, this, 2, "already ending: %s changes nothing.", ending.text.c_str());
        return;
    }
    beginEnding(ending);
    // No quit question: the application ends once the sessions have.
    NUiApplication::shared()->terminate(this);
}

int32_t QVQAppDelegate::applicationShouldTerminate(NUiApplication*)
{
    NLog(kModule, this, 3, "applicationShouldTerminate:.");
    if (m_ending)
        return endingReply();
    // A second quit request while the question shows (another Ctrl-C) waits
    // for the person's answer to the first.
    if (m_askingToTerminate) {
        NLog(kModule, this, 3, "already asking whether to quit.");
        return int32_t(NUiTerminateReply::Cancel);
    }
    m_askingToTerminate = true;
    bool closed = askInformersToClose();
    m_askingToTerminate = false;
    // Ended meanwhile for another reason (a signal while the question
    // showed): that ending holds.
    if (m_ending)
        return endingReply();
    if (!closed)
        return int32_t(NUiTerminateReply::Cancel);
    beginEnding(QVQHostEnding::personQuit());
    return endingReply();
}

int32_t QVQAppDelegate::endingReply()
{
    return int32_t(m_endingDone ? NUiTerminateReply::Now : NUiTerminateReply::Later);
}

void QVQAppDelegate::beginEnding(const QVQHostEnding& ending)
{
    m_ending = true;
    m_endingReason = ending;
    m_exitStatus = std::max(m_exitStatus, ending.exitStatus);
    NLog(kModule, this, 2, "ending the host: %s.", ending.text.c_str());
    NUiApplication* application = NUiApplication::shared();
    if (!ending.message.empty()) {
        NLog(kModule, this, 1, "%s", ending.message.c_str());
        application->postNotice(appString(ending.message));
    }
    // A question still showing (whether to quit, to disconnect one viewer)
    // is moot now: it goes as Escape would take it away.
    while (application->alertCount() > 0) {
        NSmartPtr<NUiAlert> alert = application->alertAt(application->alertCount() - 1);
        int64_t code = alert->unattendedAnswer();
        alert->cancelCode(code);
        if (!alert->answerWithCode(code))
            break;
    }
    refusePendingRequests();
    uint64_t running = m_agent ? m_agent->terminateSessions(ending.code, appString(ending.text)) : 0;
    if (running == 0 && (!m_agent || m_agent->isGatewayUpToDate())) {
        m_endingDone = true;
        return;
    }
    if (running > 0) {
        NLog(kModule, this, 2, "waiting for %llu sessions to end.", static_cast<unsigned long long>(running));
        application->postNotice(appString("ending: " + std::to_string(running)
            + (running == 1 ? " viewer is" : " viewers are") + " told why first"));
        // Each session stops by the terminate delay at the latest: past it
        // something hangs, and the shut-down closes what is left.
        NTimer::scheduledTimer(NTimerCallback::create(this, &QVQAppDelegate::endingDeadline), false, nullptr,
            QVPServer::kTerminateStopDelay + kAppEndingGraceSeconds, m_endingDeadlineTimer);
    }
    NTimer::scheduledTimer(NTimerCallback::create(this, &QVQAppDelegate::endingCheck), true, nullptr,
        kAppEndingCheckSeconds, m_endingCheckTimer);
}

void QVQAppDelegate::refusePendingRequests()
{
    std::vector<NSmartPtr<QVAAskAuthDialogController>> waiting;
    for (uint64_t i = 0; m_askAuthDialogControllers && i < m_askAuthDialogControllers->count(); ++i)
        waiting.emplace_back(NCast<QVAAskAuthDialogController>(m_askAuthDialogControllers->objectAtIndexNoRetain(i)));
    for (const NSmartPtr<QVAAskAuthDialogController>& controller : waiting) {
        if (!controller)
            continue;
        NLog(kModule, this, 3, "refusing a waiting approval request.");
        // As the dialog's Deny: the answer goes out, the dialog closes and
        // leaves the list.
        controller->denyAction(nullptr);
    }
}

void QVQAppDelegate::endingCheck(NTimer*)
{
    // A viewer that came meanwhile is sent the ending's error too.
    if (m_agent && m_agent->terminateSessions(m_endingReason.code, appString(m_endingReason.text)) > 0)
        return;
    double now = double(NTime::now()) / 1e6;
    if (m_sessionsEndedAt < 0) {
        NLog(kModule, this, 3, "every session has ended.");
        m_sessionsEndedAt = now;
        // The sessions' deadline is moot now; the gateway's has its own.
        if (m_endingDeadlineTimer)
            m_endingDeadlineTimer->invalidate();
        m_endingDeadlineTimer = nullptr;
    }
    // The gateway is told the sessions ended before the process goes: the
    // shut-down would cancel that request in flight.
    if (m_agent && !m_agent->isGatewayUpToDate()) {
        if (now - m_sessionsEndedAt < m_gatewayToldSeconds) {
            if (!m_waitingForGateway)
                NLog(kModule, this, 3, "waiting for the gateway to be told the sessions ended.");
            m_waitingForGateway = true;
            return;
        }
        NLog(kModule, this, 1, "the gateway was not told the sessions ended within %.1f s.", m_gatewayToldSeconds);
    }
    finishEnding();
}

void QVQAppDelegate::endingDeadline(NTimer*)
{
    NLog(kModule, this, 1, "sessions still running after the terminate delay: the shut-down closes them.");
    finishEnding();
}

void QVQAppDelegate::stopEndingTimers()
{
    if (m_endingCheckTimer)
        m_endingCheckTimer->invalidate();
    if (m_endingDeadlineTimer)
        m_endingDeadlineTimer->invalidate();
    m_endingCheckTimer = nullptr;
    m_endingDeadlineTimer = nullptr;
}

void QVQAppDelegate::finishEnding()
{
    if (m_endingDone)
        return;
    m_endingDone = true;
    stopEndingTimers();
    NUiApplication::shared()->replyToApplicationShouldTerminate(true);
}

bool QVQAppDelegate::askInformersToClose()
{
    NUiApplication* application = NUiApplication::shared();
    std::vector<NSmartPtr<NUiWindow>> windows;
    for (uint64_t i = 0; i < application->windowCount(); ++i)
        windows.emplace_back(application->windowAt(i));
    for (const NSmartPtr<NUiWindow>& window : windows) {
        if (!NIsEqual(window->identifier(), appString(QVAConnectionsInformer::kWindowIdentifier)))
            continue;
        NLog(kModule, this, 3, "asking window to close: {%p}.", window.get());
        NSmartPtr<NObject> controller;
        window->controller(controller);
        if (auto* informer = NCast<QVAConnectionsInformer>(controller.get())) {
            bool mayClose = informer->windowShouldClose(nullptr);
            // Ended meanwhile without the question (a SIGTERM while it showed).
            if (application->isTerminated() || m_ending)
                return true;
            if (!mayClose) {
                appSystemConsole("appShouldTerminate: can't close window! " + appDescription(window));
                return false;
            }
        } else {
            NLog(kModule, this, 1, "stale window: {%p}!", window.get());
        }
        window->close();
    }
    return true;
}

void QVQAppDelegate::applicationWillTerminate(NUiApplication*)
{
    NLog(kModule, this, 3, "applicationWillTerminate:.");
    // Ended without the ending's wait (nothing asked the delegate): its
    // timers hold this delegate until they are let go.
    stopEndingTimers();
    m_askAuthDialogControllers = nullptr;
    if (m_agent) {
        m_agent->shutdown();
        // A feed check in flight must not hold up the end: the class
        // factory's termination waits for its download's thread.
        NSmartPtr<NUpdater> updater;
        NUpdater::sharedInstance(updater);
        if (updater)
            updater->setAutoCheck(false);
    }
    if (m_terminateClassFactory)
        m_terminateClassFactory();
    else
        NClassFactory::terminate();
    if (NConsoleLevel() >= 3)
        NConsoleLogC("application terminated.");
}
