#include "app/NCocoaUpdaterInfoWindowController.h"

#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "app/NUpdater.h"
#include "app/NUpdaterWindowSupport.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiHTMLView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiWindow.h"

#define kModule "UpdaterInfoWnd"

// Redeclared alike in every updater window's file (one unity batch may hold
// several of them).
namespace uws = NUpdaterWindowSupport;

NCocoaUpdaterInfoWindowController::NCocoaUpdaterInfoWindowController(NWeakReference* updater)
    : m_updater(updater)
{
}

NCocoaUpdaterInfoWindowController::~NCocoaUpdaterInfoWindowController() = default;

void NCocoaUpdaterInfoWindowController::create(
    NWeakReference* updater, NSmartPtr<NCocoaUpdaterInfoWindowController>& out)
{
    out = NSmartPtr<NCocoaUpdaterInfoWindowController>(new NCocoaUpdaterInfoWindowController(updater));
}

NUiWindow* NCocoaUpdaterInfoWindowController::window()
{
    if (!m_window) {
        loadWindow();
        awakeFromNib();
    }
    return m_window.get();
}

void NCocoaUpdaterInfoWindowController::loadWindow()
{
    // Title and question on top, the notes filling the middle, "Skip this
    // version" at the bottom left and the two others at the bottom right
    // (placed once their titles are known).
    NSmartPtr<NString> identifier;
    NString::withUTF8String(kWindowIdentifier, identifier);
    NUiWindow::create(identifier, m_window);
    m_window->setFrame({ 0, 0, 620, 440 });
    m_window->setStyleMask(kNUiWindowTitled | kNUiWindowClosable | kNUiWindowResizable);
    m_window->setController(this);
    uws::addLabel(m_window, "m_titleField", { 20, 400, 580, 20 }, m_titleField);
    uws::addLabel(m_window, "m_versionHint", { 20, 350, 580, 40 }, m_versionHint);
    NUiHTMLView::create(NSTR("m_webView"), m_webView);
    m_webView->setFrame({ 20, 60, 580, 280 });
    m_window->addControl(m_webView);
    uws::addButton(m_window, "m_skipButton", { 20, 13, 0, 32 }, m_skipButton);
    uws::addButton(m_window, "m_cancelButton", { 0, 13, 0, 32 }, m_cancelButton);
    uws::addButton(m_window, "m_installButton", { 0, 13, 0, 32 }, m_installButton);
    m_installButton->setAction(NUiAction::createWeak(this, &NCocoaUpdaterInfoWindowController::installAction));
    m_cancelButton->setAction(NUiAction::createWeak(this, &NCocoaUpdaterInfoWindowController::cancelAction));
    m_skipButton->setAction(NUiAction::createWeak(this, &NCocoaUpdaterInfoWindowController::skipAction));
    m_window->willCloseList().addWeak(this, &NCocoaUpdaterInfoWindowController::windowWillClose);
}

void NCocoaUpdaterInfoWindowController::awakeFromNib()
{
    std::string name = uws::applicationName();
    m_window->setTitle(uws::fill(uws::localized("%@ Update", "[Mac] Updater - window title"), { name }));
    m_titleField->setStringValue(
        uws::fill(uws::localized("A new version of %@ is available.", "[Mac] Updater - title; app name"), { name }));
    updateVersionHint();

    // "Update" 20 points from the right edge, "Remind me later" 8 points to
    // its left, each as wide as its title needs less the bezel's 6 points.
    m_installButton->setTitle(uws::localized("Update", "[Mac] Updater - button"));
    NSmartPtr<NString> title;
    m_installButton->title(title);
    double installWidth = uws::fittedWidth(title) - 6;
    NUiRect install { m_window->frame().width - 20 - installWidth, 13, installWidth, 32 };
    m_installButton->setFrame(install);
    m_cancelButton->setTitle(uws::localized("Remind me later", "[Mac] Updater - button"));
    m_cancelButton->title(title);
    double cancelWidth = uws::fittedWidth(title) - 6;
    m_cancelButton->setFrame({ install.x - 8 - cancelWidth, 13, cancelWidth, 32 });
    m_skipButton->setTitle(uws::localized("Skip this version", "[Mac] Updater - button"));
    m_skipButton->title(title);
    NUiRect skip = m_skipButton->frame();
    skip.width = uws::fittedWidth(title);
    m_skipButton->setFrame(skip);

    // Links in the notes open in the browser (the view hands them to the
    // application); the notes themselves stay.
    NSmartPtr<NString> loading;
    NString::withUTF8String(kLoadingHTML, loading);
    setChangelog(loading);
}

void NCocoaUpdaterInfoWindowController::updateVersionHint()
{
    m_versionHint->setStringValue(uws::fill(
        uws::localized("A new version of %@ is available: %@. The current version is: %@. Do you want to download "
                       "the new version now?",
            "[Mac] Updater - hint; app name, new version, old version"),
        { uws::applicationName(), uws::text(m_newVersion), uws::text(m_currentVersion) }));
}

void NCocoaUpdaterInfoWindowController::setCurrentVersion(NString* currentVersion, NString* newVersion)
{
    m_currentVersion = currentVersion;
    m_newVersion = newVersion;
    window();
    updateVersionHint();
}

void NCocoaUpdaterInfoWindowController::setChangelog(NString* html)
{
    window();
    m_webView->setHTML(html);
}

void NCocoaUpdaterInfoWindowController::installAction(NUiControl*)
{
    NLogAction(kModule, this, "install.");
    NSmartPtr<NUpdater> target;
    uws::updater(m_updater, target);
    if (target)
        target->startDownload();
}

void NCocoaUpdaterInfoWindowController::cancelAction(NUiControl*)
{
    NLogAction(kModule, this, "cancel.");
    m_window->orderOut();
    NSmartPtr<NUpdater> target;
    uws::updater(m_updater, target);
    if (target)
        target->cancelAll();
}

void NCocoaUpdaterInfoWindowController::skipAction(NUiControl*)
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

void NCocoaUpdaterInfoWindowController::windowWillClose(NUiWindow*)
{
    // The close box puts the update off, like "Remind me later".
    cancelAction(nullptr);
}
