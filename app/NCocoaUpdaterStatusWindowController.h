#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class NString;
class NUiButton;
class NUiControl;
class NUiLabel;
class NUiProgressIndicator;
class NUiWindow;
class NWeakReference;

// The states of the status window.
enum NUpdaterStatusState : int32_t {
    kNUpdaterStatusChecking = 0,
    kNUpdaterStatusDownloading = 1,
    kNUpdaterStatusReady = 2,
    kNUpdaterStatusReadyAutomatic = 3,
    kNUpdaterStatusErrorManualUpdate = 4,
    kNUpdaterStatusDone = 5,
};

// The updater's status window: checking, download progress, an error, or
// an update ready to install, with the buttons each state offers. Closing it
// cancels the updater's work. Main thread only.
class NCocoaUpdaterStatusWindowController : public NObject {
    N_CLASS(NCocoaUpdaterStatusWindowController, NObject)
public:
    static constexpr char kWindowIdentifier[] = "UpdaterStatus";

    // Its buttons call the updater `updater` holds (null: the process's).
    static void create(NWeakReference* updater, NSmartPtr<NCocoaUpdaterStatusWindowController>& out);
    ~NCocoaUpdaterStatusWindowController() override;

    // The window, loaded on first use (awakeFromNib then runs).
    NUiWindow* window();
    void awakeFromNib();

    void setTitle(NString* title);
    // A known share of the download (0 to 100) and its size text.
    void setPercent(double percent, NString* sizeDescription);
    // A download of unknown length: the bar runs without a value.
    void setUnknownProgress(NString* sizeDescription);
    // 5 and above: done.
    void setState(int32_t state);

    void updateAction(NUiControl* sender);
    void manualUpdateAction(NUiControl* sender);
    void cancelAction(NUiControl* sender);
    void windowWillClose(NUiWindow* window);

private:
    explicit NCocoaUpdaterStatusWindowController(NWeakReference* updater);
    void loadWindow();
    void setButton(NUiButton* button, bool hidden, const char* title, const char* comment,
        void (NCocoaUpdaterStatusWindowController::*action)(NUiControl*));

    NSmartPtr<NString> m_title;
    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiLabel> m_titleField;
    NSmartPtr<NUiLabel> m_downloadSizeField;
    NSmartPtr<NUiProgressIndicator> m_progressBar;
    NSmartPtr<NUiButton> m_leftButton;
    NSmartPtr<NUiButton> m_rightButton;
    NSmartPtr<NWeakReference> m_updater;
};
