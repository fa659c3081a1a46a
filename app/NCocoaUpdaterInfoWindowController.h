#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class NString;
class NUiButton;
class NUiControl;
class NUiHTMLView;
class NUiLabel;
class NUiWindow;
class NWeakReference;

// The offer of a new version with its release notes: "Update" downloads it,
// "Remind me later" and the close box put it off, "Skip this version" puts
// it off for good. Links in the notes open in the browser; the notes stay.
// Main thread only.
class NCocoaUpdaterInfoWindowController : public NObject {
    N_CLASS(NCocoaUpdaterInfoWindowController, NObject)
public:
    static constexpr char kWindowIdentifier[] = "UpdaterInfo";
    // What the notes show until they have arrived.
    static constexpr char kLoadingHTML[]
        = "<html><body style=\"font-size:16px;font-family:sans-serif;color:#777\">Loading...</body></html>";

    // Its buttons call the updater `updater` holds (null: the process's).
    static void create(NWeakReference* updater, NSmartPtr<NCocoaUpdaterInfoWindowController>& out);
    ~NCocoaUpdaterInfoWindowController() override;

    // The window, loaded on first use (awakeFromNib then runs).
    NUiWindow* window();
    void awakeFromNib();

    void setCurrentVersion(NString* currentVersion, NString* newVersion);
    // An HTML document into the notes view.
    void setChangelog(NString* html);

    void installAction(NUiControl* sender);
    void cancelAction(NUiControl* sender);
    void skipAction(NUiControl* sender);
    void windowWillClose(NUiWindow* window);

private:
    explicit NCocoaUpdaterInfoWindowController(NWeakReference* updater);
    void loadWindow();
    void updateVersionHint();

    NSmartPtr<NString> m_currentVersion;
    NSmartPtr<NString> m_newVersion;
    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiLabel> m_titleField;
    NSmartPtr<NUiLabel> m_versionHint;
    NSmartPtr<NUiHTMLView> m_webView;
    NSmartPtr<NUiButton> m_installButton;
    NSmartPtr<NUiButton> m_cancelButton;
    NSmartPtr<NUiButton> m_skipButton;
    NSmartPtr<NWeakReference> m_updater;
};
