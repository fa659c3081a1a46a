#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"

class MQVAgentServerAskAuth;
class NString;
class NUiButton;
class NUiControl;
class NUiImageView;
class NUiLabel;
class NUiWindow;
class QVAAskAuthDialogController;
class QVPServer;
class QVPServerAuthCredentials;

// Told when an approval dialog has sent its answer and closed; the owner
// then lets the controller go.
class QVAAskAuthDialogDelegate : public MObject {
    N_INTERFACE(QVAAskAuthDialogDelegate, MObject)
public:
    virtual void askAuthDialogControllerDidFinish(QVAAskAuthDialogController* controller) = 0;
};

// The dialog that asks the person at the computer whether a viewer may
// observe the screen, control it or reach the files. One per request; it
// names the connecting user (with the user's picture when the attempt
// carries one) and sends the answer, Allow (0) or Deny (-5), to the agent
// server for exactly the protocol server and credentials it was made for,
// then closes and tells its delegate. It has no timer of its own: when the
// agent server ends the request otherwise (it expired, or the viewer went),
// the owner calls requestEnded and the dialog closes unanswered, so that
// neither the window nor the viewer's protocol server outlives the request.
//
// Its owner creates it, centres its window and brings it to the front, and
// keeps it until askAuthDialogControllerDidFinish. The delegate is held
// strongly until then; the three request objects until the controller goes.
// Main thread only.
class QVAAskAuthDialogController : public NObject {
    N_CLASS(QVAAskAuthDialogController, NObject)
public:
    static constexpr char kWindowIdentifier[] = "AskAuthDialog";
    // The methods that ask the person at the computer.
    static constexpr int32_t QVPAuthAskUserObserve = 2;
    static constexpr int32_t QVPAuthAskUser = 3;
    static constexpr int32_t QVPAuthAskUserFileTransfer = 8;
    // The answers.
    static constexpr int32_t kAllowResult = 0;
    static constexpr int32_t kDenyResult = -5;

    static void initWithDelegate(QVAAskAuthDialogDelegate* delegate, MQVAgentServerAskAuth* agentServer,
        QVPServer* qvpServer, QVPServerAuthCredentials* credentials, NSmartPtr<QVAAskAuthDialogController>& out);
    ~QVAAskAuthDialogController() override;

    // The window, loaded on first use (awakeFromNib then fills it).
    NUiWindow* window();
    void awakeFromNib();
    void allowAction(NUiControl* sender);
    void denyAction(NUiControl* sender);
    // The request ended without this dialog's answer: the window closes,
    // nothing is answered, the delegate is told, and the request's objects
    // are let go at once.
    void requestEnded();

    // The name the question gives the connecting user.
    static void shownNameForCredentials(QVPServerAuthCredentials* credentials, NSmartPtr<NString>& out);

    QVPServer* qvpServer() const { return m_qvpServer.get(); }
    QVPServerAuthCredentials* credentials() const { return m_credentials.get(); }
    NUiImageView* imageView() const { return m_imageView.get(); }
    NUiLabel* messageLabel() const { return m_messageLabel.get(); }
    NUiButton* allowButton() const { return m_allowButton.get(); }
    NUiButton* denyButton() const { return m_denyButton.get(); }
    bool isAnswered() const { return m_answered; }

private:
    QVAAskAuthDialogController(QVAAskAuthDialogDelegate* delegate, MQVAgentServerAskAuth* agentServer,
        QVPServer* qvpServer, QVPServerAuthCredentials* credentials);
    void loadWindow();
    void answer(int32_t result, const char* action);

    NSmartPtr<QVAAskAuthDialogDelegate> m_delegate;
    NSmartPtr<MQVAgentServerAskAuth> m_agentServer;
    NSmartPtr<QVPServer> m_qvpServer;
    NSmartPtr<QVPServerAuthCredentials> m_credentials;
    NSmartPtr<NUiWindow> m_window;
    NSmartPtr<NUiImageView> m_imageView;
    NSmartPtr<NUiLabel> m_messageLabel;
    NSmartPtr<NUiButton> m_allowButton;
    NSmartPtr<NUiButton> m_denyButton;
    bool m_answered = false;
};
