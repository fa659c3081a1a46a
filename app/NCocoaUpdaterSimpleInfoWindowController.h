#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class NString;
class NUiButton;
class NUiControl;
class NUiLabel;
class NUiWindow;
class NWeakReference;

// The short announcement of a new version: what is new and what runs now,
// "Download" (the manual-update page opens) and "Skip this version". One is
// made for every announcement. Main thread only.
class NCocoaUpdaterSimpleInfoWindowController : public NObject {
    N_CLASS(NCocoaUpdaterSimpleInfoWindowController, NObject)
public:
    static constexpr char kWindowIdentifier[] = "UpdaterSimpleInfo";

    // Its buttons call the updater `updater` holds (null: the process's).
    static void initWithCurrentVersion(NString* currentVersion, NString* newVersion, NWeakReference* updater,
        NSmartPtr<NCocoaUpdaterSimpleInfoWindowController>& out);
    ~NCocoaUpdaterSimpleInfoWindowController() override;

    // The window, loaded on first use (awakeFromNib then runs).
    NUiWindow* window();
    void awakeFromNib();
    void downloadAction(NUiControl* sender);
    void skipAction(NUiControl* sender);

private:
    NCocoaUpdaterSimpleInfoWindowController(NString* currentVersion, NString* newVersion, NWeakReference* updater);
    void loadWindow();

    NSmartPtr<NString> m_currentVersion;
    NSmartPtr<NString> m_newVersion;
    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiLabel> m_versionLabel;
    NSmartPtr<NUiButton> m_skipButton;
    NSmartPtr<NUiButton> m_downloadButton;
    NSmartPtr<NWeakReference> m_updater;
};
