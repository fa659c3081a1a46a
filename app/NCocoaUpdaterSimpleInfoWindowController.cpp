#include "app/NCocoaUpdaterSimpleInfoWindowController.h"

#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "app/NUpdater.h"
#include "app/NUpdaterWindowSupport.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiWindow.h"

#define kModule "UpdaterSimpleWindow"

// Redeclared alike in every updater window's file (one unity batch may
// hold several of them).
namespace uws = NUpdaterWindowSupport;

NCocoaUpdaterSimpleInfoWindowController::NCocoaUpdaterSimpleInfoWindowController(
    NString* currentVersion, NString* newVersion, NWeakReference* updater)
    : m_currentVersion(currentVersion)
    , m_newVersion(newVersion)
    , m_updater(updater)
{
}

NCocoaUpdaterSimpleInfoWindowController::~NCocoaUpdaterSimpleInfoWindowController() = default;

void NCocoaUpdaterSimpleInfoWindowController::initWithCurrentVersion(NString* currentVersion, NString* newVersion,
    NWeakReference* updater, NSmartPtr<NCocoaUpdaterSimpleInfoWindowController>& out)
{
    out = NSmartPtr<NCocoaUpdaterSimpleInfoWindowController>(
        new NCocoaUpdaterSimpleInfoWindowController(currentVersion, newVersion, updater));
}

NUiWindow* NCocoaUpdaterSimpleInfoWindowController::window()
{
    if (!m_window) {
        loadWindow();
        awakeFromNib();
    }
    return m_window.get();
}

void NCocoaUpdaterSimpleInfoWindowController::loadWindow()
{
    // The message across the top, the two buttons at the bottom right.
    NSmartPtr<NString> identifier;
    NString::withUTF8String(kWindowIdentifier, identifier);
    NUiWindow::create(identifier, m_window);
    m_window->setFrame({ 0, 0, 460, 140 });
    m_window->setStyleMask(kNUiWindowTitled | kNUiWindowClosable);
    m_window->setController(this);
    uws::addLabel(m_window, "m_versionLabel", { 20, 60, 420, 60 }, m_versionLabel);
    // The default button first: it is read first.
    uws::addButton(m_window, "m_downloadButton", { 340, 13, 100, 32 }, m_downloadButton);
    uws::addButton(m_window, "m_skipButton", { 180, 13, 150, 32 }, m_skipButton);
    m_skipButton->setAction(NUiAction::createWeak(this, &NCocoaUpdaterSimpleInfoWindowController::skipAction));
    m_downloadButton->setAction(NUiAction::createWeak(this, &NCocoaUpdaterSimpleInfoWindowController::downloadAction));
}

void NCocoaUpdaterSimpleInfoWindowController::awakeFromNib()
{
    std::string name = uws::applicationName();
    m_window->setTitle(uws::fill(uws::localized("%@ Update", "[Mac] Updater - window title"), { name }));
    m_versionLabel->setStringValue(
        uws::fill(uws::localized("A new version of %@ is available: %@. The current version is: %@.",
                      "[Mac] Updater - hint; app name, new version, old version"),
            { name, uws::text(m_newVersion), uws::text(m_currentVersion) }));
    m_downloadButton->setTitle(uws::localized("Download", "[Mac] Updater - button"));
    m_skipButton->setTitle(uws::localized("Skip this version", "[Mac] Updater - button"));
}

void NCocoaUpdaterSimpleInfoWindowController::downloadAction(NUiControl*)
{
    NLogAction(kModule, this, "download.");
    NSmartPtr<NUpdater> target;
    uws::updater(m_updater, target);
    if (target)
        target->updateManually(false);
    m_window->orderOut();
}

void NCocoaUpdaterSimpleInfoWindowController::skipAction(NUiControl*)
{
    NLogAction(kModule, this, "skip.");
    NSmartPtr<NUpdater> target;
    uws::updater(m_updater, target);
    if (target)
        target->skipVersion();
    m_window->orderOut();
    if (target)
        target->cancelAll();
}
