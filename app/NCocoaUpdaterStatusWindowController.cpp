#include "app/NCocoaUpdaterStatusWindowController.h"

#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "app/NUpdater.h"
#include "app/NUpdaterWindowSupport.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiProgressIndicator.h"
#include "platform/ui/NUiWindow.h"

#define kModule "UpdaterStatusWindow"

// Redeclared alike in every updater window's file (one unity batch may hold
// several of them).
namespace uws = NUpdaterWindowSupport;

NCocoaUpdaterStatusWindowController::NCocoaUpdaterStatusWindowController(NWeakReference* updater)
    : m_updater(updater)
{
}

NCocoaUpdaterStatusWindowController::~NCocoaUpdaterStatusWindowController() = default;

void NCocoaUpdaterStatusWindowController::create(
    NWeakReference* updater, NSmartPtr<NCocoaUpdaterStatusWindowController>& out)
{
    out = NSmartPtr<NCocoaUpdaterStatusWindowController>(new NCocoaUpdaterStatusWindowController(updater));
}

NUiWindow* NCocoaUpdaterStatusWindowController::window()
{
    if (!m_window) {
        loadWindow();
        awakeFromNib();
    }
    return m_window.get();
}

void NCocoaUpdaterStatusWindowController::loadWindow()
{
    // The status line on top, the bar and the size text below it, two
    // buttons at the bottom right.
    NSmartPtr<NString> identifier;
    NString::withUTF8String(kWindowIdentifier, identifier);
    NUiWindow::create(identifier, m_window);
    m_window->setFrame({ 0, 0, 420, 140 });
    m_window->setStyleMask(kNUiWindowTitled | kNUiWindowClosable);
    m_window->setController(this);
    uws::addLabel(m_window, "m_titleField", { 20, 100, 380, 17 }, m_titleField);
    NUiProgressIndicator::create(NSTR("m_progressBar"), m_progressBar);
    m_progressBar->setFrame({ 20, 74, 380, 20 });
    m_window->addControl(m_progressBar);
    uws::addLabel(m_window, "m_downloadSizeField", { 20, 52, 380, 17 }, m_downloadSizeField);
    uws::addButton(m_window, "m_leftButton", { 200, 13, 100, 32 }, m_leftButton);
    uws::addButton(m_window, "m_rightButton", { 300, 13, 100, 32 }, m_rightButton);
    m_window->willCloseList().addWeak(this, &NCocoaUpdaterStatusWindowController::windowWillClose);
}

void NCocoaUpdaterStatusWindowController::awakeFromNib()
{
    m_window->setTitle(
        uws::fill(uws::localized("%@ Update", "[Mac] Updater - window title"), { uws::applicationName() }));
    m_titleField->setStringValue(m_title);
    // The buttons' actions follow the state; both reach this controller.
    setState(kNUpdaterStatusChecking);
}

void NCocoaUpdaterStatusWindowController::setTitle(NString* title)
{
    m_title = title;
    window();
    m_titleField->setStringValue(title);
}

void NCocoaUpdaterStatusWindowController::setPercent(double percent, NString* sizeDescription)
{
    window();
    m_progressBar->setIndeterminate(false);
    m_progressBar->stopAnimation();
    m_progressBar->setDoubleValue(percent);
    m_downloadSizeField->setStringValue(sizeDescription);
}

void NCocoaUpdaterStatusWindowController::setUnknownProgress(NString* sizeDescription)
{
    window();
    m_progressBar->setIndeterminate(true);
    m_progressBar->startAnimation();
    m_downloadSizeField->setStringValue(sizeDescription);
}

void NCocoaUpdaterStatusWindowController::setButton(NUiButton* button, bool hidden, const char* title,
    const char* comment, void (NCocoaUpdaterStatusWindowController::*action)(NUiControl*))
{
    button->setHidden(hidden);
    button->setTitle(uws::localized(title, comment));
    button->setAction(NUiAction::createWeak(this, action));
}

void NCocoaUpdaterStatusWindowController::setState(int32_t state)
{
    window();
    using Self = NCocoaUpdaterStatusWindowController;
    switch (state) {
    case kNUpdaterStatusChecking:
        m_leftButton->setHidden(true);
        setButton(m_rightButton, false, "Cancel", "", &Self::cancelAction);
        m_progressBar->setHidden(false);
        m_progressBar->setIndeterminate(true);
        m_progressBar->startAnimation();
        m_downloadSizeField->setHidden(true);
        return;
    case kNUpdaterStatusDownloading:
        m_leftButton->setHidden(true);
        setButton(m_rightButton, false, "Cancel", "", &Self::cancelAction);
        m_progressBar->setIndeterminate(false);
        m_progressBar->stopAnimation();
        m_downloadSizeField->setHidden(false);
        m_downloadSizeField->setStringValue(uws::localized("Starting...", "[Mac] Updater - label"));
        return;
    case kNUpdaterStatusReady:
    case kNUpdaterStatusReadyAutomatic:
        setButton(m_leftButton, state == kNUpdaterStatusReadyAutomatic, "Cancel", "", &Self::cancelAction);
        setButton(m_rightButton, false, "Update", "[Mac] Updater - button", &Self::updateAction);
        m_progressBar->setHidden(true);
        m_downloadSizeField->setHidden(true);
        setTitle(uws::localized("Ready to update", "[Mac] Updater - label"));
        return;
    case kNUpdaterStatusErrorManualUpdate:
        setButton(m_leftButton, false, "Close", "[Mac] Updater - button", &Self::cancelAction);
        setButton(m_rightButton, false, "Update manually", "[Mac] Updater - button", &Self::manualUpdateAction);
        m_progressBar->setHidden(true);
        m_downloadSizeField->setHidden(true);
        return;
    default:
        // Done, whatever the number above.
        m_leftButton->setHidden(true);
        setButton(m_rightButton, false, "Close", "[Mac] Updater - button", &Self::cancelAction);
        m_progressBar->setHidden(true);
        m_downloadSizeField->setHidden(true);
        return;
    }
}

void NCocoaUpdaterStatusWindowController::updateAction(NUiControl*)
{
    NLogAction(kModule, this, "update.");
    m_window->orderOut();
    NSmartPtr<NUpdater> target;
    uws::updater(m_updater, target);
    if (target)
        target->apply();
}

void NCocoaUpdaterStatusWindowController::manualUpdateAction(NUiControl*)
{
    NLogAction(kModule, this, "manual update.");
    m_window->orderOut();
    NSmartPtr<NUpdater> target;
    uws::updater(m_updater, target);
    if (!target)
        return;
    target->cancelAll();
    target->updateManually(false);
}

void NCocoaUpdaterStatusWindowController::cancelAction(NUiControl*)
{
    NLogAction(kModule, this, "cancel.");
    m_window->orderOut();
    NSmartPtr<NUpdater> target;
    uws::updater(m_updater, target);
    if (target)
        target->cancelAll();
}

void NCocoaUpdaterStatusWindowController::windowWillClose(NUiWindow*)
{
    // Closing the window is the same as "Cancel".
    cancelAction(nullptr);
}
