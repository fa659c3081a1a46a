#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "app/QVQSettingsEditor.h"

class MQVAgent;
class MQVQApplicationDelegate;
class NNotification;
class NString;
class NUiButton;
class NUiControl;
class NUiImageView;
class NUiLabel;
class NUiWindow;
class QVAConnectionsInformer;
class QVQBackgroundView;

// The main window: the banner, the computer id, the access code with a
// copy button, the status line, and the Preferences and Help buttons. It
// follows the agent's state notifications and rewrites the fields on each;
// it owns the connections informer, shows it while it lists connections
// and hides it otherwise, and keeps the settings window while it is open
// (one at a time). Main thread only.
class QVQMainWindowController : public NObject, public QVQSettingsEditorDelegate {
    N_CLASS(QVQMainWindowController, NObject, QVQSettingsEditorDelegate)
public:
    static constexpr char kWindowIdentifier[] = "MainWindow";

    static void create(NSmartPtr<QVQMainWindowController>& out);
    ~QVQMainWindowController() override;

    // The window, loaded on first use (awakeFromNib then runs).
    NUiWindow* window();
    // The application's delegate (not retained): help and restarts.
    void setApplicationDelegate(MQVQApplicationDelegate* delegate) { m_applicationDelegate = delegate; }

    void setAgent(MQVAgent* agent);
    void agentDidUpdateState(MQVAgent* agent);
    void agentDidFailWithResult(MQVAgent* agent, int32_t result);
    void awakeFromNib();
    void localizeThis();
    void helpAction(NUiControl* sender);
    void accessCodeCopyAction(NUiControl* sender);
    void settingsAction(NUiControl* sender);
    void showPreferences();
    void editorDidClose() override;
    void updateConnectionsInformer();
    void updateBanner();
    void appearanceDidChange(NNotification* notification);

    QVAConnectionsInformer* connectionsInformer() const { return m_connectionsInformer.get(); }
    // The open settings window's controller, or null.
    QVQSettingsEditor* settingsEditor() const { return m_settingsEditor.get(); }
    QVQBackgroundView* backgroundView() const { return m_backgroundView.get(); }
    // The banner's size fields, in points.
    double bannerWidth() const { return m_bannerWidth; }
    double bannerHeight() const { return m_bannerHeight; }

private:
    QVQMainWindowController();
    void loadWindow();
    void setField(NUiLabel* field, NString* text);
    void publishStatusLine();
    static void localizedName(NSmartPtr<NString>& out);

    NSmartPtr<MQVAgent> m_agent;
    MQVQApplicationDelegate* m_applicationDelegate = nullptr;
    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiImageView> m_bannerView;
    NSmartPtr<NUiLabel> m_cloudIDLabel;
    NSmartPtr<NUiLabel> m_cloudIDField;
    NSmartPtr<NUiLabel> m_accessCodeLabel;
    NSmartPtr<NUiLabel> m_accessCodeField;
    NSmartPtr<NUiButton> m_accessCodeCopyButton;
    NSmartPtr<NUiLabel> m_statusLabel;
    NSmartPtr<NUiLabel> m_statusField;
    NSmartPtr<NUiButton> m_settingsButton;
    NSmartPtr<NUiButton> m_helpButton;
    double m_bannerWidth = 420;
    double m_bannerHeight = 64;
    NSmartPtr<QVQBackgroundView> m_backgroundView;
    NSmartPtr<QVAConnectionsInformer> m_connectionsInformer;
    NSmartPtr<QVQSettingsEditor> m_settingsEditor;
    bool m_observingAppearance = false;
};
