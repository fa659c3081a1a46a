#pragma once

// The approval dialog's owner as the application's delegate is to be: it
// makes one dialog per request, centres it, brings it to the front as the
// key window, activates the application and keeps the dialog until it
// says it has finished. And a recorder standing in for the agent server's
// answer interface.

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentServer.h"
#include "app/QVAAskAuthDialogController.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiWindow.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"

namespace asktest {

class DialogOwner : public NObject, public QVAAskAuthDialogDelegate {
    N_CLASS(DialogOwner, NObject, QVAAskAuthDialogDelegate)
public:
    void askAuth(MQVAgentServerAskAuth* agentServer, QVPServer* server, QVPServerAuthCredentials* credentials)
    {
        NSmartPtr<QVAAskAuthDialogController> controller;
        QVAAskAuthDialogController::initWithDelegate(this, agentServer, server, credentials, controller);
        controller->window()->center();
        controller->window()->makeKeyAndOrderFront();
        NUiApplication::shared()->activateIgnoringOtherApps(true);
        m_open.push_back(controller);
    }
    void askAuthDialogControllerDidFinish(QVAAskAuthDialogController* controller) override
    {
        ++m_finished;
        for (auto it = m_open.begin(); it != m_open.end(); ++it) {
            if (it->get() == controller) {
                m_open.erase(it);
                return;
            }
        }
    }

    // The request of a dialog ended without its answer: it closes, as the
    // application delegate closes it.
    void askAuthEnded(QVPServer* server, QVPServerAuthCredentials* credentials)
    {
        std::vector<NSmartPtr<QVAAskAuthDialogController>> ended;
        for (const auto& controller : m_open) {
            if (controller->qvpServer() == server && controller->credentials() == credentials)
                ended.push_back(controller);
        }
        for (const auto& controller : ended)
            controller->requestEnded();
    }

    // The open dialog of a protocol server, or null.
    QVAAskAuthDialogController* dialogFor(QVPServer* server)
    {
        for (const auto& controller : m_open) {
            if (controller->qvpServer() == server)
                return controller.get();
        }
        return nullptr;
    }

    std::vector<NSmartPtr<QVAAskAuthDialogController>> m_open;
    int m_finished = 0;
};

// The answers as the agent server would get them, with whether the dialog's
// window was still showing at that moment.
class RecordingAskAuth : public NObject, public MQVAgentServerAskAuth {
    N_CLASS(RecordingAskAuth, NObject, MQVAgentServerAskAuth)
public:
    struct Answer {
        int32_t result;
        QVPServer* server;
        QVPServerAuthCredentials* credentials;
        bool windowShowing;
    };
    void answerAskAuth(int32_t result, QVPServer* server, QVPServerAuthCredentials* credentials) override
    {
        NSmartPtr<NUiWindow> window;
        NUiApplication::shared()->windowWithIdentifier(NSTR("AskAuthDialog"), window);
        m_answers.push_back({ result, server, credentials, window && window->isVisible() });
    }
    std::vector<Answer> m_answers;
};

inline NSmartPtr<NString> askText(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

// The attempt's user information: each non-empty text of key=value pairs.
inline NSmartPtr<NDictionary> userInfo(const std::vector<std::pair<std::string, std::string>>& entries)
{
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    for (const auto& [key, value] : entries)
        info->setObjectForKey(askText(value), askText(key));
    return NSmartPtr<NDictionary>(info.get());
}

inline NSmartPtr<QVPServerAuthCredentials> askCredentials(int32_t method, NDictionary* info)
{
    NSmartPtr<QVPServerAuthCredentials> credentials = NMakeObject<QVPServerAuthCredentials>();
    credentials->m_method = method;
    credentials->m_intent = method == 8 ? 102 : 101;
    credentials->m_info = info;
    return credentials;
}

} // namespace asktest
