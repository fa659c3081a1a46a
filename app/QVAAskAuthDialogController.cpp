#include "app/QVAAskAuthDialogController.h"

#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/media/graphics/NBitmap.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentServer.h"
#include "app/QVAUserImageRenderer.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiImageView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiWindow.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"

#define kModule "AskAuthDialog"

namespace {

// The window's layout, in points from the bottom left: the picture at the
// left, the question beside it, Deny and Allow at the bottom right. No
// close button: only an answer closes the dialog.
constexpr NUiRect kAskFrame { 0, 0, 420, 150 };
constexpr NUiRect kAskImageFrame { 20, 62, 64, 64 };
constexpr NUiRect kAskMessageFrame { 100, 62, 300, 64 };
constexpr NUiRect kAskDenyFrame { 214, 14, 90, 28 };
constexpr NUiRect kAskAllowFrame { 310, 14, 90, 28 };
// The picture shown while the attempt brings none.
constexpr char kAskDefaultImage[] = "CIUser";

NSmartPtr<NString> askString(const char* text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text, string);
    return string;
}

NSmartPtr<NString> askLocalized(const char* text, const char* comment)
{
    NSmartPtr<NString> localized;
    NLocalizedString(text, comment, localized);
    return localized;
}

// The localised question with its "%@" replaced by the shown name; the
// name is put in as it is, never read as a format.
NSmartPtr<NString> askQuestion(const char* format, NString* name)
{
    NSmartPtr<NString> localized = askLocalized(format, "[Mac] Ask Auth Dialog - label; email or user name");
    std::string text = localized ? localized->stdString() : std::string(format);
    size_t at = text.find("%@");
    if (at != std::string::npos)
        text.replace(at, 2, name ? name->stdString() : std::string("(null)"));
    return askString(text.c_str());
}

struct AskTexts {
    int32_t method;
    const char* title;
    const char* question;
};

constexpr AskTexts kAskTexts[] = {
    { QVAAskAuthDialogController::QVPAuthAskUserObserve, "Share screen request",
        "%@ would like to observe your screen." },
    { QVAAskAuthDialogController::QVPAuthAskUser, "Share screen request", "%@ would like to access your screen." },
    { QVAAskAuthDialogController::QVPAuthAskUserFileTransfer, "File transfer request",
        "%@ would like to access your files." },
};

const AskTexts* askTextsForMethod(int32_t method)
{
    for (const AskTexts& texts : kAskTexts) {
        if (texts.method == method)
            return &texts;
    }
    return nullptr;
}

} // namespace

QVAAskAuthDialogController::QVAAskAuthDialogController(QVAAskAuthDialogDelegate* delegate,
    MQVAgentServerAskAuth* agentServer, QVPServer* qvpServer, QVPServerAuthCredentials* credentials)
    : m_delegate(delegate)
    , m_agentServer(agentServer)
    , m_qvpServer(qvpServer)
    , m_credentials(credentials)
{
}

QVAAskAuthDialogController::~QVAAskAuthDialogController()
{
    // A window that outlives its controller must not reach it.
    if (m_allowButton)
        m_allowButton->setAction(nullptr);
    if (m_denyButton)
        m_denyButton->setAction(nullptr);
}

void QVAAskAuthDialogController::initWithDelegate(QVAAskAuthDialogDelegate* delegate,
    MQVAgentServerAskAuth* agentServer, QVPServer* qvpServer, QVPServerAuthCredentials* credentials,
    NSmartPtr<QVAAskAuthDialogController>& out)
{
    out = NSmartPtr<QVAAskAuthDialogController>(
        new QVAAskAuthDialogController(delegate, agentServer, qvpServer, credentials));
}

NUiWindow* QVAAskAuthDialogController::window()
{
    if (!m_window) {
        loadWindow();
        awakeFromNib();
    }
    return m_window.get();
}

void QVAAskAuthDialogController::loadWindow()
{
    NUiWindow::create(askString(kWindowIdentifier), m_window);
    m_window->setFrame(kAskFrame);
    m_window->setStyleMask(kNUiWindowTitled);
    m_window->setLevel(kNUiWindowLevelFloating);
    // Any viewer can raise it: the person's keys meant for another window
    // must never answer it.
    m_window->setAsksConsent(true);
    m_window->setController(this);

    NUiImageView::create(NSTR("m_imageView"), m_imageView);
    m_imageView->setFrame(kAskImageFrame);
    m_imageView->setImageName(askString(kAskDefaultImage));
    m_window->addControl(m_imageView);
    NUiLabel::create(NSTR("m_messageLabel"), m_messageLabel);
    m_messageLabel->setFrame(kAskMessageFrame);
    m_window->addControl(m_messageLabel);
    NUiButton::create(NSTR("m_denyButton"), NUiButton::Type::Push, m_denyButton);
    m_denyButton->setFrame(kAskDenyFrame);
    m_denyButton->setTitle(NSTR("Deny"));
    m_window->addControl(m_denyButton);
    NUiButton::create(NSTR("m_allowButton"), NUiButton::Type::Push, m_allowButton);
    m_allowButton->setFrame(kAskAllowFrame);
    m_allowButton->setTitle(NSTR("Allow"));
    m_window->addControl(m_allowButton);

    m_allowButton->setAction(NUiAction::createWeak(this, &QVAAskAuthDialogController::allowAction));
    m_denyButton->setAction(NUiAction::createWeak(this, &QVAAskAuthDialogController::denyAction));
}

void QVAAskAuthDialogController::shownNameForCredentials(QVPServerAuthCredentials* credentials,
    NSmartPtr<NString>& out)
{
    out = askLocalized("Remote user", "[Mac] Ask Auth Dialog - email if user not found");
    NDictionary* info = credentials ? credentials->m_info.get() : nullptr;
    if (!info)
        return;
    NSmartPtr<NString> label;
    info->getString(NSTR("email"), label);
    if (!label) {
        NSmartPtr<NString> machineUid;
        info->getString(NSTR("machineuid"), machineUid);
        // A missing machine id prints as "(null)".
        NString::withFormat(label, askLocalized("Remote user %N", "[Mac] Ask Auth Dialog - label"),
            machineUid.get());
    }
    NSmartPtr<NString> name;
    info->getString(NSTR("name"), name);
    if (name && name->length() > 0)
        NString::withFormat(out, NSTR("%N (%N)"), name.get(), label.get());
    else
        out = label;
}

void QVAAskAuthDialogController::awakeFromNib()
{
    NSmartPtr<NString> shownName;
    shownNameForCredentials(m_credentials, shownName);

    NDictionary* info = m_credentials ? m_credentials->m_info.get() : nullptr;
    NSmartPtr<NDictionary> profileImage;
    if (info)
        info->getDictionary(NSTR("profileimage"), profileImage);
    NSmartPtr<NData> imageData;
    if (profileImage)
        profileImage->getData(NSTR("data"), imageData);
    if (imageData) {
        NSmartPtr<NBitmap> picture;
        QVAUserImageRenderer::imageWithData(imageData, picture);
        // Bytes that are no picture clear the view.
        m_imageView->setImage(picture);
        m_imageView->setImageName(nullptr);
    }

    int32_t method = m_credentials ? m_credentials->m_method : 0;
    const AskTexts* texts = askTextsForMethod(method);
    if (!texts) {
        NLog(kModule, this, kNLogLevelDebug, "unknown auth type");
        return;
    }
    m_window->setTitle(askLocalized(texts->title, "[Mac] Ask Auth Dialog - title"));
    m_messageLabel->setStringValue(askQuestion(texts->question, shownName));
    m_allowButton->setTitle(askLocalized("Allow", "[Mac] Ask Auth Dialog - button"));
    m_denyButton->setTitle(askLocalized("Deny", "[Mac] Ask Auth Dialog - button"));
}

void QVAAskAuthDialogController::allowAction(NUiControl*)
{
    answer(kAllowResult, "allow.");
}

void QVAAskAuthDialogController::denyAction(NUiControl*)
{
    answer(kDenyResult, "deny.");
}

void QVAAskAuthDialogController::requestEnded()
{
    if (m_answered)
        return;
    m_answered = true;
    NLog(kModule, this, kNLogLevelInfo, "the request ended unanswered, closing.");
    NSmartPtr<QVAAskAuthDialogController> protectedThis(this);
    // The viewer's server and its credentials go now, whoever still holds
    // this controller.
    m_qvpServer = nullptr;
    m_credentials = nullptr;
    if (m_window)
        m_window->close();
    if (m_delegate)
        m_delegate->askAuthDialogControllerDidFinish(this);
}

void QVAAskAuthDialogController::answer(int32_t result, const char* action)
{
    // One answer per request: a second click (the window already closed)
    // changes nothing.
    if (m_answered)
        return;
    m_answered = true;
    NLogAction(kModule, this, "%s", action);
    // The delegate lets this controller go when told.
    NSmartPtr<QVAAskAuthDialogController> protectedThis(this);
    if (m_agentServer)
        m_agentServer->answerAskAuth(result, m_qvpServer, m_credentials);
    else
        NLog(kModule, this, kNLogLevelWarn, "no agent server to answer");
    if (m_window)
        m_window->close();
    if (m_delegate)
        m_delegate->askAuthDialogControllerDidFinish(this);
}
