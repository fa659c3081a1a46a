#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "app/MQVQApplicationDelegate.h"
#include "app/QVAAskAuthDialogController.h"
#include "app/QVQHostEnding.h"

class MQVAgent;
class MQVAgentDefaults;
class NArray;
class NMutableArray;
class NString;
class NTimer;
class NUiApplication;
class NUiMenuItem;
class NUiWindow;
class QVAgent;
class QVAgentServer;
class QVAgentSettings;
class QVAPermissionsDialog;
class QVPServer;
class QVPServerAuthCredentials;
class QVQInstanceLock;
class QVQMainWindowController;

// What the command line asks of the application: "--dc NAME" forces a data
// centre (the last one given wins; "--dc" as the last argument is ignored),
// "--appcast" with one separator character and an address replaces the
// update feed (given with only the separator, it still counts: an empty
// feed).
struct QVQAppLaunchOptions {
    NSmartPtr<NString> forcedDataCentre;
    bool appcastGiven = false;
    NSmartPtr<NString> appcastURLOverride;
};

// The menu items by tag: the application menu (1xx), File (2xx), Edit (3xx)
// and Help (4xx); the menus themselves carry the hundreds.
enum QVQMenuTag : int64_t {
    kQVQMenuApplication = 100,
    kQVQMenuAbout = 101,
    kQVQMenuFeedback = 103,
    kQVQMenuServices = 104,
    kQVQMenuHide = 105,
    kQVQMenuHideOthers = 106,
    kQVQMenuShowAll = 107,
    kQVQMenuQuit = 108,
    kQVQMenuPreferences = 110,
    kQVQMenuFile = 200,
    kQVQMenuCloseWindow = 201,
    kQVQMenuEdit = 300,
    kQVQMenuCut = 301,
    kQVQMenuCopy = 302,
    kQVQMenuPaste = 303,
    kQVQMenuDelete = 304,
    kQVQMenuSelectAll = 305,
    kQVQMenuHelp = 400,
    kQVQMenuHelpItem = 401,
};

// The quick-connect application's delegate and the owner of everything that
// runs in it: it runs the start-up (the check for the product's full agent,
// the single-instance lock, the log file, the settings, the agent and the
// main window), follows the agent's state, settings and approval requests,
// answers the menu, and runs the quit question and the shut-down.
//
// The start-up refuses to run beside the full agent or beside another
// instance of itself; the process then ends with exitStatus() 1.
//
// Main thread only.
class QVQAppDelegate : public NObject, public MQVQApplicationDelegate, public QVAAskAuthDialogDelegate {
    N_CLASS(QVQAppDelegate, NObject, MQVQApplicationDelegate, QVAAskAuthDialogDelegate)
public:
    // Its module name for the gateway.
    static constexpr char kModuleName[] = "zoro-d";

    QVQAppDelegate();
    ~QVQAppDelegate() override;

    // The main menu as the application's menu resource lays it out: every
    // item by tag, with its actions bound to this delegate. Titles come
    // from localizeMenu.
    void installMainMenu(NUiApplication* application);
    // Makes this delegate the application's: the quit question, the
    // shut-down and reopen.
    void attachToApplication(NUiApplication* application);

    // The command line (the program's path first): reads the options and
    // runs the start-up.
    void applicationDidFinishLaunching(NArray* arguments);
    static void readOptions(NArray* arguments, QVQAppLaunchOptions& out);
    void start(NString* forcedDataCentre);

    // "short version (build)": the build number read as an integer.
    static void versionText(NString* shortVersion, NString* build, NSmartPtr<NString>& out);

    bool isOnlyInstance();
    void localizeMenu();

    // The application's termination callbacks.
    int32_t applicationShouldTerminate(NUiApplication* application);
    void applicationWillTerminate(NUiApplication* application);
    bool applicationShouldHandleReopen(NUiApplication* application, bool hasVisibleWindows);
    // Ends the host for the ending's reason; every reason to end it (the
    // person's quit once the question is answered, a termination signal, a
    // lost desktop) comes here. Approval requests still waiting are refused
    // as Deny refuses them, every viewer's session is ended with the
    // ending's error, and once every session has stopped (each viewer was
    // sent the error first) or the terminate delay has passed, the
    // application terminates without the quit question. The first reason
    // holds: a later call while ending changes nothing. Main thread; from
    // another thread, perform it on the main run loop.
    void endHost(const QVQHostEnding& ending);
    bool isEnding() const { return m_ending; }
    // The reason the host ends (meaningful once isEnding()).
    const QVQHostEnding& ending() const { return m_endingReason; }

    // Menu actions.
    void helpAction(NObject* sender) override;
    void leaveFeedback(NObject* sender);
    void showAboutPanel(NObject* sender);
    void preferences(NObject* sender);
    void restartApp() override;
    void copyHelpURL(NSmartPtr<NString>& out) override;

    // The agent's lists.
    void agentDidUpdateState(MQVAgent* agent);
    void agentDidUpdateSettings(MQVAgent* agent);
    void askAuth(QVAgentServer* agentServer, QVPServer* server, QVPServerAuthCredentials* credentials);
    // The request's dialog closes: the request expired or its viewer went.
    void askAuthEnded(QVAgentServer* agentServer, QVPServer* server, QVPServerAuthCredentials* credentials);
    void askAuthDialogControllerDidFinish(QVAAskAuthDialogController* controller) override;

    void checkPermissions();
    void showPermissionsDialog(bool force);

    // 0 once the application ran, 1 when the start-up refused to run, else
    // what the ending asked for.
    int exitStatus() const { return m_exitStatus; }
    QVAgent* agent() const { return m_agent.get(); }
    QVQMainWindowController* mainWindowController() const { return m_mainWindowController.get(); }
    // The permissions dialog shown last, or null.
    QVAPermissionsDialog* permissionsDialog() const { return m_permsDialog.get(); }
    bool appcastGiven() const { return m_appcastGiven; }
    NString* appcastURLOverride() const { return m_appcastURLOverride.get(); }

    // The feed the updater is given: the "--appcast" address when given,
    // else the settings'.
    void appcastURL(QVAgentSettings* settings, NSmartPtr<NString>& out);

    // For tests: the help and feedback addresses, the full agent's install
    // path (%N: its name), the instance lock's file, the relaunch tool, and
    // the class factory's termination, in place of the built-in ones.
    void setAddressesForTesting(const char* help, const char* feedback);
    void setFullAgentPathForTesting(const char* format) { m_fullAgentPath = format; }
    void setInstanceLockPathForTesting(const std::string& path) { m_instanceLockPath = path; }
    // How long the ending waits for the gateway to be told the sessions ended.
    void setGatewayToldSecondsForTesting(double seconds) { m_gatewayToldSeconds = seconds; }
    void setRelaunchToolForTesting(const std::string& path) { m_relaunchTool = path; }
    // Replaces the crash handler's installation: a test process must keep
    // its own signal handlers.
    void setCrashHandlerSetUpForTesting(std::function<void()> setUp) { m_crashHandlerSetUp = std::move(setUp); }
    void setClassFactoryTerminationForTesting(std::function<void()> terminate)
    {
        m_terminateClassFactory = std::move(terminate);
    }

    // A line the host had to say before its log file was there (the
    // desktop chosen and why, the sound shared or why none is), written to
    // the log after the desktop's own once the file is open.
    void addOpeningLine(int32_t level, const std::string& text) { m_openingLines.push_back({ level, text }); }

private:
    bool checkForFullAgent();
    void refuseSecondInstance();
    void setUpCrashHandler();
    void openLogFile();
    // What the shared desktop and the host said when they were opened,
    // before the log file was there to take it.
    void logDesktop();
    void setUpUpdater(QVAgentSettings* settings, NString* bundleIdentifier, NString* shortVersion, int32_t build,
        NString* systemTag);
    void openAskAuthDialog(QVAgentServer* agentServer, QVPServer* server, QVPServerAuthCredentials* credentials);
    void saveRegeneratedAccessCode();
    void saveSettings(QVAgentSettings* settings);
    bool askInformersToClose();
    void chooseMenuItem(NUiMenuItem* item);
    // The ending's steps: begun once, then checked until every session has
    // stopped or the deadline passed.
    void beginEnding(const QVQHostEnding& ending);
    void refusePendingRequests();
    void endingCheck(NTimer* timer);
    void endingDeadline(NTimer* timer);
    void finishEnding();
    void stopEndingTimers();
    int32_t endingReply();

    NSmartPtr<QVQMainWindowController> m_mainWindowController;
    NSmartPtr<QVAPermissionsDialog> m_permsDialog;
    NSmartPtr<QVAgent> m_agent;
    NSmartPtr<NMutableArray> m_askAuthDialogControllers;
    NSmartPtr<MQVAgentDefaults> m_defaults;
    bool m_appcastGiven = false;
    NSmartPtr<NString> m_appcastURLOverride;

    NSmartPtr<NArray> m_arguments;
    NSmartPtr<QVQInstanceLock> m_instanceLock;
    // The access code last written to the store (its hash), so that a code
    // the agent makes on its own is stored once.
    NSmartPtr<NString> m_savedAccessCodeHash;
    std::string m_helpURL;
    std::string m_feedbackURL;
    std::string m_fullAgentPath;
    std::string m_instanceLockPath;
    std::string m_relaunchTool;
    std::function<void()> m_crashHandlerSetUp;
    std::function<void()> m_terminateClassFactory;
    std::vector<std::pair<int32_t, std::string>> m_openingLines;
    bool m_askingToTerminate = false;
    int m_exitStatus = 0;
    bool m_ending = false;
    // Every session has stopped, or the deadline passed.
    bool m_endingDone = false;
    QVQHostEnding m_endingReason;
    NSmartPtr<NTimer> m_endingCheckTimer;
    NSmartPtr<NTimer> m_endingDeadlineTimer;
    // While ending: when every session had stopped (monotonic seconds, -1
    // before), whether the wait for the gateway was logged, and how long
    // that wait may last.
    double m_sessionsEndedAt = -1.0;
    bool m_waitingForGateway = false;
    double m_gatewayToldSeconds;
};
