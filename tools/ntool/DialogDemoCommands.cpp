// ask-demo [--ui=tty|plain|none] [--method=N] [--name=TEXT] [--email=TEXT]
//     [--machine=TEXT] [--picture=FILE]: the approval dialog for one viewer's
//     request, answered by the person at the terminal; the answer the agent
//     server would get goes to standard error as "answer: N" (0 allowed, -5
//     denied). Ends once answered, or when input ends (nothing answered).
// panel-demo [--ui=tty|plain|none] [--open] [--folder=DIR] [--name=NAME]
//     [--types=EXT,...] [--directories]: a save panel (or an open panel) run
//     modally; the result goes to standard error as "chosen: PATH" or
//     "cancelled". A panel nobody can answer (input ended) is cancelled.
// Fixtures for scripts and a person trying the windows; no agent or
// gateway is involved.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentServer.h"
#include "app/QVAAskAuthDialogController.h"
#include "platform/ui/NOpenSavePanel.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiRenderer.h"
#include "platform/ui/NUiWindow.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerAuthCredentials.h"
#include "protocol/QVPServerParams.h"
#include "tools/ntool/NToolCommand.h"

namespace {

NSmartPtr<NString> dialogDemoString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

// The answer the agent server would get, and the dialog's owner.
class DemoAskOwner : public NObject, public QVAAskAuthDialogDelegate, public MQVAgentServerAskAuth {
    N_CLASS(DemoAskOwner, NObject, QVAAskAuthDialogDelegate, MQVAgentServerAskAuth)
public:
    void answerAskAuth(int32_t result, QVPServer*, QVPServerAuthCredentials*) override
    {
        std::fprintf(stderr, "answer: %d\n", result);
        m_answered = true;
    }
    void askAuthDialogControllerDidFinish(QVAAskAuthDialogController*) override
    {
        m_dialog = nullptr;
        NMainRunLoop::shared()->stop();
    }
    NSmartPtr<QVAAskAuthDialogController> m_dialog;
    bool m_answered = false;
};

bool dialogDemoOption(const char* argument, const char* name, std::string& out)
{
    size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0)
        return false;
    out = argument + length;
    return true;
}

// Shows what changed and reads the person's commands until the main loop
// stops or input ends.
void dialogDemoRun(NUiRenderer::Mode mode, const std::function<void()>& body)
{
    NUiApplication* application = NUiApplication::shared();
    application->setLaunchesForTesting(false);
    NSmartPtr<NUiRenderer> renderer;
    NUiRenderer::create(mode, STDIN_FILENO, STDOUT_FILENO, renderer);
    if (renderer) {
        renderer->setInputEnded([] { NMainRunLoop::shared()->stop(); });
        renderer->start();
    }
    body();
    if (renderer) {
        renderer->render();
        renderer->stop();
    }
}

int askDemoCommand(int argc, char** argv)
{
    NUiRenderer::Mode mode = isatty(STDOUT_FILENO) ? NUiRenderer::Mode::Terminal : NUiRenderer::Mode::Plain;
    int32_t method = 3;
    std::string name = "Ann", email = "ann@example.org", machine, picture, value;
    for (int i = 1; i < argc; ++i) {
        if (dialogDemoOption(argv[i], "--ui=", value) && NUiRenderer::modeFromName(value.c_str(), mode))
            continue;
        if (dialogDemoOption(argv[i], "--method=", value)) {
            method = std::atoi(value.c_str());
            continue;
        }
        if (dialogDemoOption(argv[i], "--name=", name) || dialogDemoOption(argv[i], "--email=", email)
            || dialogDemoOption(argv[i], "--machine=", machine) || dialogDemoOption(argv[i], "--picture=", picture))
            continue;
        std::fprintf(stderr, "usage: ntool ask-demo [--ui=tty|plain|none] [--method=N] [--name=TEXT] "
                             "[--email=TEXT] [--machine=TEXT] [--picture=FILE]\n");
        return 2;
    }

    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    if (!name.empty())
        info->setObjectForKey(dialogDemoString(name), NSTR("name"));
    if (!email.empty())
        info->setObjectForKey(dialogDemoString(email), NSTR("email"));
    if (!machine.empty())
        info->setObjectForKey(dialogDemoString(machine), NSTR("machineuid"));
    if (!picture.empty()) {
        std::ifstream file(picture, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        NSmartPtr<NData> data;
        NData::withBytes(bytes.data(), bytes.size(), data);
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        entry->setObjectForKey(data, NSTR("data"));
        info->setObjectForKey(entry, NSTR("profileimage"));
    }
    NSmartPtr<QVPServerAuthCredentials> credentials = NMakeObject<QVPServerAuthCredentials>();
    credentials->m_method = method;
    credentials->m_info = info.get();
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    NSmartPtr<QVPServer> server;
    QVPServer::create(nullptr, nullptr, nullptr, nullptr, params, QVPServer::ModeQuickConnect, server);

    NSmartPtr<DemoAskOwner> owner = NMakeObject<DemoAskOwner>();
    dialogDemoRun(mode, [&] {
        QVAAskAuthDialogController::initWithDelegate(owner, owner, server, credentials, owner->m_dialog);
        owner->m_dialog->window()->center();
        owner->m_dialog->window()->makeKeyAndOrderFront();
        NUiApplication::shared()->activateIgnoringOtherApps(true);
        NMainRunLoop::shared()->run();
    });
    // An open dialog holds its owner: let it go.
    owner->m_dialog = nullptr;
    return owner->m_answered ? 0 : 1;
}

int panelDemoCommand(int argc, char** argv)
{
    NUiRenderer::Mode mode = isatty(STDOUT_FILENO) ? NUiRenderer::Mode::Terminal : NUiRenderer::Mode::Plain;
    bool openPanel = false;
    bool directories = false;
    std::string folder, name, types, value;
    for (int i = 1; i < argc; ++i) {
        if (dialogDemoOption(argv[i], "--ui=", value) && NUiRenderer::modeFromName(value.c_str(), mode))
            continue;
        if (std::strcmp(argv[i], "--open") == 0) {
            openPanel = true;
            continue;
        }
        if (std::strcmp(argv[i], "--directories") == 0) {
            directories = true;
            continue;
        }
        if (dialogDemoOption(argv[i], "--folder=", folder) || dialogDemoOption(argv[i], "--name=", name)
            || dialogDemoOption(argv[i], "--types=", types))
            continue;
        std::fprintf(stderr, "usage: ntool panel-demo [--ui=tty|plain|none] [--open] [--folder=DIR] [--name=NAME] "
                             "[--types=EXT,...] [--directories]\n");
        return 2;
    }
    NSmartPtr<NMutableArray> typeList;
    if (!types.empty()) {
        NMutableArray::create(typeList);
        size_t start = 0;
        while (start <= types.size()) {
            size_t comma = types.find(',', start);
            std::string type = types.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            typeList->addObject(dialogDemoString(type));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }

    int status = 1;
    dialogDemoRun(mode, [&] {
        NSmartPtr<NString> chosen;
        if (openPanel) {
            NSmartPtr<NOpenPanel> panel;
            NOpenPanel::create(panel);
            if (!panel)
                return;
            panel->setTitle(NSTR("Open"));
            panel->setMessage(NSTR("Choose a file to open."));
            panel->setDirectory(folder.empty() ? nullptr : dialogDemoString(folder).get());
            panel->setAllowedFileTypes(typeList);
            if (directories)
                panel->setChooseDirectories(true);
            NSmartPtr<NArray> paths;
            panel->runModal(paths);
            if (paths && paths->count() > 0) {
                NSmartPtr<NObject> first;
                paths->objectAtIndex(0, first);
                chosen = NCast<NString>(first.get());
            }
        } else {
            NSmartPtr<NSavePanel> panel;
            NSavePanel::create(panel);
            if (!panel)
                return;
            panel->setTitle(NSTR("Save"));
            panel->setMessage(NSTR("Where shall the file be stored?"));
            panel->setDirectory(folder.empty() ? nullptr : dialogDemoString(folder).get());
            panel->setFileName(name.empty() ? nullptr : dialogDemoString(name).get());
            panel->setAllowedFileTypes(typeList);
            panel->runModal(chosen);
        }
        if (chosen)
            std::fprintf(stderr, "chosen: %s\n", chosen->utf8String());
        else
            std::fprintf(stderr, "cancelled\n");
        status = chosen ? 0 : 1;
    });
    return status;
}

NToolCommandRegistration gAskDemo { "ask-demo",
    "the approval dialog for one viewer's request, answered at the terminal", askDemoCommand };
NToolCommandRegistration gPanelDemo { "panel-demo",
    "a save (or open) panel run modally, answered at the terminal", panelDemoCommand };

} // namespace
