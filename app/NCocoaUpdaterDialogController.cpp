#include "app/NCocoaUpdaterDialogController.h"

#include <string>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NAppSettings.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "app/NCocoaUpdaterInfoWindowController.h"
#include "app/NCocoaUpdaterSimpleInfoWindowController.h"
#include "app/NCocoaUpdaterStatusWindowController.h"
#include "app/NUpdater.h"
#include "app/NUpdaterWindowSupport.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiWindow.h"

#define kModule "UpdaterDialog"

N_REGISTER_CLASS(NCocoaUpdaterDialogController, NUpdaterUIController, 1);

// Redeclared alike in every updater window's file (one unity batch may hold
// several of them).
namespace uws = NUpdaterWindowSupport;

NCocoaUpdaterDialogController::NCocoaUpdaterDialogController()
{
    NLog(kModule, this, 3, "constructor.");
}

NCocoaUpdaterDialogController::~NCocoaUpdaterDialogController()
{
    NLog(kModule, this, 3, "dtor");
}

void NCocoaUpdaterDialogController::setUpdaterForTesting(NUpdater* updater)
{
    m_updater = nullptr;
    if (updater)
        updater->weakReference(m_updater);
}

void NCocoaUpdaterDialogController::setStoreForTesting(NAppSettings* store)
{
    m_storeForTesting = store;
}

void NCocoaUpdaterDialogController::store(NSmartPtr<NAppSettings>& out)
{
    out = m_storeForTesting;
    if (!out)
        NAppSettings::sharedInstance(out);
}

void NCocoaUpdaterDialogController::activate()
{
    NUiApplication::shared()->activateIgnoringOtherApps(true);
}

NCocoaUpdaterStatusWindowController* NCocoaUpdaterDialogController::statusWindow()
{
    if (!m_statusWindowController) {
        NCocoaUpdaterStatusWindowController::create(m_updater, m_statusWindowController);
        m_statusWindowController->window();
    }
    return m_statusWindowController.get();
}

void NCocoaUpdaterDialogController::show()
{
    activate();
    if (m_currentWindow)
        m_currentWindow->makeKeyAndOrderFront();
}

void NCocoaUpdaterDialogController::reset()
{
}

void NCocoaUpdaterDialogController::showError(int32_t code, bool manualUpdatePossible)
{
    NLog(kModule, this, 3, "error, showManualUpdate: %d.", manualUpdatePossible ? 1 : 0);
    activate();
    NCocoaUpdaterStatusWindowController* status = statusWindow();
    status->setTitle(
        uws::fill(uws::localized("Error: %d", "[Common] Updater - label; error code"), { std::to_string(code) }));
    status->window()->makeKeyAndOrderFront();
    status->setState(manualUpdatePossible ? kNUpdaterStatusErrorManualUpdate : kNUpdaterStatusDone);
    m_currentWindow = status->window();
}

void NCocoaUpdaterDialogController::showChecking()
{
    NLog(kModule, this, 3, "checking.");
    activate();
    NCocoaUpdaterStatusWindowController* status = statusWindow();
    status->setState(kNUpdaterStatusChecking);
    status->setTitle(uws::localized("Retrieving information about latest update...", "[Common] Updater - label"));
    status->window()->center();
    status->window()->makeKeyAndOrderFront();
    m_currentWindow = status->window();
}

void NCocoaUpdaterDialogController::showUpToDate(NString* version)
{
    NLog(kModule, this, 3, "up to date.");
    activate();
    NCocoaUpdaterStatusWindowController* status = statusWindow();
    status->setTitle(uws::fill(
        uws::localized("The latest available version of %N is %N.", "[Common] Updater - label; app name, version"),
        { uws::applicationName(), uws::text(version) }));
    status->window()->makeKeyAndOrderFront();
    status->setState(kNUpdaterStatusDone);
    m_currentWindow = status->window();
}

void NCocoaUpdaterDialogController::showDownloading()
{
    NLog(kModule, this, 3, "downloading.");
    activate();
    NCocoaUpdaterStatusWindowController* status = statusWindow();
    if (m_infoWindowController)
        m_infoWindowController->window()->orderOut();
    status->setTitle(uws::localized("Downloading update...", "[Common] Updater - label"));
    status->window()->makeKeyAndOrderFront();
    status->setState(kNUpdaterStatusDownloading);
    m_currentWindow = status->window();
}

void NCocoaUpdaterDialogController::sizeDescription(uint64_t received, uint64_t expected, NSmartPtr<NString>& out)
{
    if (expected == UINT64_MAX) {
        NString::withUTF8String(uws::sizeText(received).c_str(), out);
        return;
    }
    out = uws::fill(uws::localized("%N of %N", "[Common] Updater - size description template; X of Y bytes"),
        { uws::sizeText(received), uws::sizeText(expected) });
}

void NCocoaUpdaterDialogController::setProgress(uint64_t received, uint64_t expected)
{
    if (!m_statusWindowController)
        return;
    NSmartPtr<NString> description;
    sizeDescription(received, expected, description);
    // Unknown: the bar runs without a share and no total is shown. Nothing
    // expected: there is nothing left to wait for.
    if (expected == UINT64_MAX) {
        m_statusWindowController->setUnknownProgress(description);
        return;
    }
    float percent = 100.0f;
    if (expected > 0 && received < expected)
        percent = float(received) * 100.0f / float(expected);
    m_statusWindowController->setPercent(percent, description);
}

void NCocoaUpdaterDialogController::showReadyToInstall(bool automatic)
{
    NLog(kModule, this, 3, "ready for update.");
    activate();
    if (!m_statusWindowController)
        return;
    m_statusWindowController->window()->makeKeyAndOrderFront();
    m_statusWindowController->setState(automatic ? kNUpdaterStatusReadyAutomatic : kNUpdaterStatusReady);
    m_currentWindow = m_statusWindowController->window();
}

void NCocoaUpdaterDialogController::showUpdateAvailable(NString* newVersion, NString* currentVersion, bool)
{
    NLog(kModule, this, 3, "have new update.");
    activate();
    if (m_statusWindowController)
        m_statusWindowController->window()->orderOut();
    if (!m_infoWindowController)
        NCocoaUpdaterInfoWindowController::create(m_updater, m_infoWindowController);
    m_infoWindowController->setCurrentVersion(currentVersion, newVersion);
    NUiWindow* window = m_infoWindowController->window();
    window->center();
    window->makeKeyAndOrderFront();
    m_currentWindow = window;
}

void NCocoaUpdaterDialogController::showUpdateAvailableSimple(NString* newVersion, NString* currentVersion)
{
    NLog(kModule, this, 3, "have new update (simple).");
    activate();
    if (m_simpleInfoWindowController)
        m_simpleInfoWindowController->window()->close();
    NCocoaUpdaterSimpleInfoWindowController::initWithCurrentVersion(
        currentVersion, newVersion, m_updater, m_simpleInfoWindowController);
    NUiWindow* window = m_simpleInfoWindowController->window();
    window->center();
    window->makeKeyAndOrderFront();
    m_currentWindow = window;
}

void NCocoaUpdaterDialogController::setReleaseNotes(NString* html)
{
    if (m_infoWindowController)
        m_infoWindowController->setChangelog(html);
}

void NCocoaUpdaterDialogController::openURL(NString* address)
{
    NUiApplication::shared()->openURL(address);
}

void NCocoaUpdaterDialogController::setSkippedVersion(int32_t build)
{
    NSmartPtr<NAppSettings> settings;
    store(settings);
    if (!settings)
        return;
    settings->setIntForKey(build, NSTR("skippedUpdateVersion"));
    NResult written = settings->synchronize();
    if (written.m_code != 0)
        NLog(kModule, this, 1, "the skipped build could not be stored: %s.", NResultText(written.m_code));
}

int32_t NCocoaUpdaterDialogController::skippedVersion()
{
    NSmartPtr<NAppSettings> settings;
    store(settings);
    return settings ? settings->intForKey(NSTR("skippedUpdateVersion")) : 0;
}

void NCocoaUpdaterDialogController::setManualUpdateAllowed(bool)
{
}
