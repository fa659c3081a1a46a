#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "platform/ui/NUiGeometry.h"

class MQVAgent;
class NProxySettings;
class NSocketConnector;
class NString;
class NUiButton;
class NUiControl;
class NUiLabel;
class NUiPopUpButton;
class NUiTextField;
class NUiToolbar;
class NUiWindow;
class NWeakReference;
class QVAGSEditor;

// Told when the settings window has closed; the owner then lets go of the
// controller.
class QVQSettingsEditorDelegate : public MObject {
    N_INTERFACE(QVQSettingsEditorDelegate, MObject)
public:
    virtual void editorDidClose() = 0;
};

// The preferences window: a toolbar over two panes. The access-code pane
// chooses between a generated code (with its lifetime) and a custom code;
// the network pane chooses the proxy for outgoing connections (the
// environment's proxy settings, a custom HTTPS proxy or a custom SOCKS5
// proxy), checks a custom proxy by connecting through it to a fixed HTTPS
// host, and shows which gateway the agent uses with a button that opens the
// gateway sheet. There is no OK or Cancel: every choice goes to the agent
// as soon as it is made (an access-code choice at once, a custom code on
// "Set" or Return, the proxy on "Apply", the gateway on the sheet's OK).
//
// Main thread only, except the proxy check's connect, which runs on a
// thread of its own and hands its result back to the main loop; that
// thread keeps the controller alive until it ends. The agent is not
// retained (it outlives the window) and the delegate is held weakly.
class QVQSettingsEditor : public NObject {
    N_CLASS(QVQSettingsEditor, NObject)
public:
    static constexpr char kWindowIdentifier[] = "SettingsEditor";
    static constexpr char kAccessCodeItem[] = "AccessCode";
    static constexpr char kNetworkItem[] = "Network";
    // The proxy-type radio buttons' tags.
    static constexpr int64_t kProxyTypeSystem = 1;
    static constexpr int64_t kProxyTypeHTTPS = 2;
    static constexpr int64_t kProxyTypeSOCKS = 3;
    // How long the proxy check may take, name resolution included.
    static constexpr double kProxyCheckSeconds = 10.0;
    static constexpr int64_t kProxyCheckPort = 443;

    static void initWithAgent(MQVAgent* agent, QVQSettingsEditorDelegate* delegate, NSmartPtr<QVQSettingsEditor>& out);
    ~QVQSettingsEditor() override;

    // The window, built on first use (awakeFromNib then runs).
    NUiWindow* window();
    void awakeFromNib();
    void localizeThis();

    void agentDidUpdateState(MQVAgent* agent);
    void windowWillClose(NUiWindow* window);
    void controlTextDidChange(NUiTextField* field);

    void toolbarAction(NUiControl* sender);
    void accessCodeModeAction(NUiControl* sender);
    void accessCodeExpirationAction(NUiControl* sender);
    void accessCodeCustomAction(NUiControl* sender);
    void accessCodeCustomSetAction(NUiControl* sender);
    void proxyTypeAction(NUiControl* sender);
    void proxyParamAction(NUiControl* sender);
    void proxyCheckAction(NUiControl* sender);
    void proxyApplyAction(NUiControl* sender);
    void gsSetAction(NUiControl* sender);

    void updateControlsState();
    void updateProxyControlsState();
    void loadAccessCodeSettings();
    void saveAccessCodeSettings();
    void validateAccessCodeControls();
    void selectProxyType(int32_t type);
    void loadProxySettings();
    void saveProxySettings();
    // The proxy settings the fields describe, not stored anywhere.
    void currentProxySettings(NSmartPtr<NProxySettings>& out);
    void validateProxyControls();

    bool isCheckingProxy() const { return m_proxyChecker.get() != nullptr; }
    int32_t proxyCheckResult() const { return m_proxyCheckResult; }
    bool proxySettingsChanged() const { return m_proxySettingsChanged; }
    QVAGSEditor* gsEditor() const { return m_gsEditor.get(); }
    // The pane shown now: kAccessCodeItem or kNetworkItem.
    const char* shownPane() const;
    // The host the proxy check connects to (by default the build's fixed
    // host, port 443) and how long it may take; a test points it at a
    // server of its own. An empty host brings the defaults back.
    static void setProxyCheckTargetForTesting(const std::string& host, int64_t port,
        double seconds = kProxyCheckSeconds);

private:
    // A pane: its controls and its size. Showing it puts its controls into
    // the window in place of the other pane's.
    struct Pane {
        const char* name;
        double width;
        double height;
        std::vector<NSmartPtr<NUiControl>> controls;
    };

    QVQSettingsEditor(MQVAgent* agent, QVQSettingsEditorDelegate* delegate);
    void loadWindow();
    void loadAccessCodePane();
    void loadNetworkPane();
    void switchToPane(Pane* pane);
    void cancelProxyCheck();
    void proxyCheckerThread(NSocketConnector* connector, NString* host, int64_t port, double seconds);
    void proxyCheckDone(NSocketConnector* connector, int32_t result);
    void gsEditorDidEnd(NUiWindow* sheet, int64_t code);
    bool isCustomProxy() const;
    void setProxyStatus(NString* text);

    NSmartPtr<NWeakReference> m_delegate;
    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiToolbar> m_toolbar;
    Pane m_accessCodePane { "AccessCode", 480, 190, {} };
    NSmartPtr<NUiLabel> m_accessCodeLabel;
    NSmartPtr<NUiButton> m_accessCodeAutoButton;
    NSmartPtr<NUiLabel> m_accessCodeExpirationLabel;
    NSmartPtr<NUiPopUpButton> m_accessCodeExpirationSelector;
    NSmartPtr<NUiButton> m_accessCodeCustomButton;
    NSmartPtr<NUiTextField> m_accessCodeCustomField;
    NSmartPtr<NUiButton> m_accessCodeCustomSetButton;
    Pane m_networkPane { "Network", 520, 320, {} };
    NSmartPtr<NUiLabel> m_proxyTypeLabel;
    NSmartPtr<NUiButton> m_systemProxyButton;
    NSmartPtr<NUiButton> m_httpProxyButton;
    NSmartPtr<NUiButton> m_socksProxyButton;
    NSmartPtr<NUiLabel> m_proxyAddressLabel;
    NSmartPtr<NUiTextField> m_proxyAddressField;
    NSmartPtr<NUiLabel> m_proxyPortLabel;
    NSmartPtr<NUiTextField> m_proxyPortField;
    NSmartPtr<NUiLabel> m_proxyUsernameLabel;
    NSmartPtr<NUiTextField> m_proxyUsernameField;
    NSmartPtr<NUiLabel> m_proxyPasswordLabel;
    NSmartPtr<NUiTextField> m_proxyPasswordField;
    NSmartPtr<NUiButton> m_proxyCheckButton;
    NSmartPtr<NUiLabel> m_proxyCheckStatusLabel;
    NSmartPtr<NUiButton> m_proxyApplyButton;
    NSmartPtr<NUiLabel> m_gsLabel;
    NSmartPtr<NUiLabel> m_gsCurrentLabel;
    NSmartPtr<NUiButton> m_gsSetButton;
    // The pane in the window now, or null before the first switch.
    Pane* m_shownPane = nullptr;

    MQVAgent* m_agent;
    // The running check's connector; null when no check runs.
    NSmartPtr<NSocketConnector> m_proxyChecker;
    int32_t m_proxyCheckResult = 0;
    // What the four proxy fields last held for a custom proxy, so that a
    // trip through "macOS proxy settings" gives them back.
    NSmartPtr<NString> m_proxyLastCustomAddress;
    NSmartPtr<NString> m_proxyLastCustomPort;
    NSmartPtr<NString> m_proxyLastCustomUsername;
    NSmartPtr<NString> m_proxyLastCustomPassword;
    // Set by any change of the proxy type or a proxy field; never cleared.
    bool m_proxySettingsChanged = false;
    NSmartPtr<QVAGSEditor> m_gsEditor;
};
