#pragma once

#include <cstdint>

#include "ZuShared/object/NSmartPtr.h"
#include "app/NUpdaterDialogController.h"

class NAppSettings;
class NCocoaUpdaterInfoWindowController;
class NCocoaUpdaterSimpleInfoWindowController;
class NCocoaUpdaterStatusWindowController;
class NUiWindow;
class NUpdater;
class NWeakReference;

// The updater's windows: the short announcement of a new version (a new one
// for every announcement), the status window (checking, errors, download
// progress, ready to install) and the offer with release notes. The window
// controllers are made on first need and kept; the window shown last is the
// one show() brings back. The class factory's instance for
// "NUpdaterUIController". Main thread only.
class NCocoaUpdaterDialogController : public NUpdaterDialogController {
    N_CLASS(NCocoaUpdaterDialogController, NUpdaterDialogController)
public:
    // The settings-store key of the skipped build.
    static constexpr char kSkippedVersionKey[] = "skippedUpdateVersion";

    NCocoaUpdaterDialogController();
    ~NCocoaUpdaterDialogController() override;

    void show() override;
    void reset() override;
    void showError(int32_t code, bool manualUpdatePossible) override;
    void showChecking() override;
    void showUpToDate(NString* version) override;
    void showDownloading() override;
    void setProgress(uint64_t received, uint64_t expected) override;
    void showReadyToInstall(bool automatic) override;
    void showUpdateAvailable(NString* newVersion, NString* currentVersion, bool downloadAvailable) override;
    void showUpdateAvailableSimple(NString* newVersion, NString* currentVersion) override;
    void setReleaseNotes(NString* html) override;
    void openURL(NString* address) override;
    void setSkippedVersion(int32_t build) override;
    int32_t skippedVersion() override;
    void setManualUpdateAllowed(bool allowed) override;

    // "%N of %N" of two byte counts; the received count alone when the
    // expected one is not known (UINT64_MAX).
    static void sizeDescription(uint64_t received, uint64_t expected, NSmartPtr<NString>& out);

    NCocoaUpdaterInfoWindowController* infoWindowController() const { return m_infoWindowController.get(); }
    NCocoaUpdaterSimpleInfoWindowController* simpleInfoWindowController() const
    {
        return m_simpleInfoWindowController.get();
    }
    NCocoaUpdaterStatusWindowController* statusWindowController() const { return m_statusWindowController.get(); }
    NUiWindow* currentWindow() const { return m_currentWindow.get(); }

    // The windows' buttons call this updater while it lives, instead of the
    // process's.
    void setUpdaterForTesting(NUpdater* updater);
    // The skipped build goes to this store instead of the process's.
    void setStoreForTesting(NAppSettings* store);

private:
    void activate();
    NCocoaUpdaterStatusWindowController* statusWindow();
    void store(NSmartPtr<NAppSettings>& out);

    NSmartPtr<NCocoaUpdaterInfoWindowController> m_infoWindowController;
    NSmartPtr<NCocoaUpdaterSimpleInfoWindowController> m_simpleInfoWindowController;
    NSmartPtr<NCocoaUpdaterStatusWindowController> m_statusWindowController;
    NSmartPtr<NUiWindow> m_currentWindow;
    NSmartPtr<NWeakReference> m_updater;
    NSmartPtr<NAppSettings> m_storeForTesting;
};
