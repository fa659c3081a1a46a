// ui-demo [--ui=tty|plain|none] [--clients=N] [--state=S]: the main window
// and the connections informer over a stand-in agent that reads Connected
// with computer id 123456789 and access code Kq4821 and lists N KOBA
// connections of this login session, shown through the terminal renderer
// (full screen on a terminal, plain lines otherwise). The main window's
// Preferences opens the settings window over the same agent: settings it
// applies are kept and told on standard error as "settings applied: ..."
// (the access-code mode and lifetime, the first eight hexadecimal digits of
// a custom code's hash, the proxy, the gateway; never a password), and the gateway sheet's check
// accepts every address on the next turn. A closed main window comes back
// when the application is opened again ("reopen"). It ends when the
// application quits or standard input ends (alerts then take their unattended
// answers). At the end the pasteboard's text goes to standard error as
// "pasteboard: TEXT". A fixture for scripts and the renderer's tests; no
// gateway is involved.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "agent/MQVAgent.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "app/QVAConnectionsInformer.h"
#include "app/QVQMainWindowController.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiPasteboard.h"
#include "platform/ui/NUiRenderer.h"
#include "platform/ui/NUiWindow.h"
#include "tools/ntool/NToolCommand.h"
#include "transport/QVGSConnection.h"

namespace {

NSmartPtr<NString> demoString(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

std::string demoText(NString* text)
{
    return text ? text->stdString() : std::string("-");
}

// The agent as the windows see it, with fixed answers; session actions
// remove the connection they name and tell the windows.
class DemoAgent : public NObject, public MQVAgent {
    N_CLASS(DemoAgent, NObject, MQVAgent)
public:
    bool isChatAvailable() override { return false; }
    bool isChatOnline() override { return false; }
    bool isChatEnabled() override { return false; }
    void copyChatInfo(NSmartPtr<NObject>& out) override { out = nullptr; }
    int32_t sendChatMessages(NDictionary*) override { return -1; }
    bool isProxy() override { return false; }
    void notifyChanged() override { }
    void shutdown() override { }
    int32_t state() override { return m_state; }
    void start() override { }
    void stop() override { }
    void applySettings(QVAgentSettings* settings) override
    {
        if (!settings)
            return;
        NSmartPtr<NObject> copy;
        settings->copy(copy);
        m_settings = NCast<QVAgentSettings>(copy.get());
        QVAgentAccessCodeSettings info = m_settings->accessCodeInfo();
        NSmartPtr<NString> proxyMode, proxyHost, gateway;
        m_settings->proxyMode(proxyMode);
        m_settings->stringForKey(kQVAgentProxyHost, proxyHost);
        m_settings->stringForKey(kQVAgentSettingGSURL1New, gateway);
        // A custom code is told by the first eight digits of its hash, which
        // a test compares with its own hash of the code it typed: this demo
        // keeps no real code, and the product never writes a hash out.
        std::string hash = demoText(info.m_accessCodeHash);
        std::fprintf(stderr, "settings applied: access code mode %d, expiration %d, custom code %s; proxy %s %s:%d; "
                             "gateway %s\n",
            int(info.m_mode), int(info.m_expirationTimeout), info.m_accessCodeHash ? hash.substr(0, 8).c_str() : "none",
            demoText(proxyMode).c_str(), demoText(proxyHost).c_str(), int(m_settings->intForKey(kQVAgentProxyPort)),
            demoText(gateway).c_str());
        stateChanged.invoke(this);
    }
    void refresh() override { }
    void setLocations(int32_t, NArray*) override { }
    void crashForTesting() override { }
    int32_t sendTaskResults(NDictionary*) override { return 0; }
    void renameMachine(NString*) override { }
    void changeComputerId() override { }
    void sessionAction(NString* sessionId, NString* action, NObject*) override
    {
        std::fprintf(stderr, "session action: %s %s\n", sessionId ? sessionId->utf8String() : "(null)",
            action ? action->utf8String() : "(null)");
        NSmartPtr<NMutableArray> remaining;
        NMutableArray::create(remaining);
        for (uint64_t i = 0; m_clients && i < m_clients->count(); ++i) {
            NSmartPtr<NObject> client;
            m_clients->objectAtIndex(i, client);
            NSmartPtr<NString> id;
            if (auto* dictionary = NCast<NDictionary>(client.get()))
                dictionary->getString(NSTR("sessionID"), id);
            if (!(id && sessionId && id->isEqual(sessionId)))
                remaining->addObject(client);
        }
        m_clients = remaining.get();
        stateChanged.invoke(this);
    }
    bool isStarted() override { return true; }
    void copyComputerId(NSmartPtr<NString>& out) override { out = demoString("123456789"); }
    void copyMachineName(NSmartPtr<NString>& out) override { out = nullptr; }
    void copySettings(NSmartPtr<QVAgentSettings>& out) override
    {
        NSmartPtr<NObject> copy;
        m_settings->copy(copy);
        out = NCast<QVAgentSettings>(copy.get());
    }
    void copyProductId(NSmartPtr<NString>& out) override { out = nullptr; }
    void copyVersion(NSmartPtr<NString>& out) override { out = nullptr; }
    void copyServices(NSmartPtr<NArray>& out) override { out = nullptr; }
    void copyRemoteClients(NSmartPtr<NArray>& out) override { out = m_clients; }
    void copyListenAddresses(NSmartPtr<NArray>& out) override { out = nullptr; }
    // Every address passes, on a later turn, as a real check answers.
    void checkConnectivity(NURL*, NObject*) override
    {
        NMainRunLoop::shared()->perform(NSelectorWithTarget::create(this, &DemoAgent::connectivityDone), false);
    }
    void connectivityDone() { connectivityChecked.invoke(nullptr, kQVGSConnStateConnected); }
    void checkSystemAccount(NString*, NString*, NObject*) override { }
    void checkSettingsPassword(NString*, NObject*) override { }
    NResult launchGuiAgent(NObject*, NObject*) override { return NResult { -1 }; }
    int32_t tunnelConnect(NDictionary*) override { return -1; }
    void stopForQuickConnect() override { }

    int32_t m_state = kQVAgentStateConnected;
    NSmartPtr<QVAgentSettings> m_settings;
    NSmartPtr<NArray> m_clients;
};

// The quit check asks the informer, and reopening brings the main window
// back, as the application's delegate does.
class DemoQuitCheck : public NObject {
    N_CLASS(DemoQuitCheck, NObject)
public:
    int32_t shouldTerminate(NUiApplication*)
    {
        QVAConnectionsInformer* informer = controller ? controller->connectionsInformer() : nullptr;
        if (informer && !informer->windowShouldClose(nullptr))
            return int32_t(NUiTerminateReply::Cancel);
        return int32_t(NUiTerminateReply::Now);
    }
    bool shouldHandleReopen(NUiApplication*, bool)
    {
        if (controller)
            controller->window()->makeKeyAndOrderFront();
        return true;
    }
    NSmartPtr<QVQMainWindowController> controller;
};

int uiDemoCommand(int argc, char** argv)
{
    NUiRenderer::Mode mode = isatty(STDOUT_FILENO) ? NUiRenderer::Mode::Terminal : NUiRenderer::Mode::Plain;
    int clients = 0;
    int state = kQVAgentStateConnected;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--ui=", 5) == 0 && NUiRenderer::modeFromName(argv[i] + 5, mode))
            continue;
        if (std::strncmp(argv[i], "--clients=", 10) == 0) {
            clients = std::atoi(argv[i] + 10);
            if (clients >= 0 && clients <= 50)
                continue;
        }
        if (std::strncmp(argv[i], "--state=", 8) == 0) {
            state = std::atoi(argv[i] + 8);
            continue;
        }
        std::fprintf(stderr, "usage: ntool ui-demo [--ui=tty|plain|none] [--clients=0..50] [--state=S]\n");
        return 2;
    }

    NSmartPtr<DemoAgent> agent = NMakeObject<DemoAgent>();
    agent->m_state = state;
    NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
    agent->m_settings = NMakeObject<QVAgentSettings>(defaults.get());
    QVAgentAccessCodeSettings info = agent->m_settings->accessCodeInfo();
    info.m_mode = kQVAccessCodeModeAutomatic;
    info.m_accessCode = demoString("Kq4821");
    agent->m_settings->setAccessCodeInfo(info);
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (int i = 1; i <= clients; ++i) {
        NSmartPtr<NMutableDictionary> client;
        NMutableDictionary::create(client);
        client->setObjectForKey(demoString("demo-token-" + std::to_string(i)), NSTR("sessionID"));
        client->setObjectForKey(demoString("Viewer " + std::to_string(i)), NSTR("name"));
        client->setObjectForKey(demoString("M-" + std::to_string(1000 + i)), NSTR("machineuid"));
        client->setObjectForKey(NSTR("qvp"), NSTR("serviceType"));
        client->setInt64ForKey(NTime::now() / 1000000 - 65 * i, NSTR("connectTS"));
        NSmartPtr<NMutableArray> actions;
        NMutableArray::create(actions);
        actions->addObject(NSTR("disconnect"));
        client->setObjectForKey(actions, NSTR("availableActions"));
        list->addObject(client);
    }
    agent->m_clients = list.get();

    NUiApplication* application = NUiApplication::shared();
    application->setLaunchesForTesting(false);
    NSmartPtr<DemoQuitCheck> quitCheck = NMakeObject<DemoQuitCheck>();
    QVQMainWindowController::create(quitCheck->controller);
    quitCheck->controller->setAgent(agent);
    quitCheck->controller->window()->center();
    quitCheck->controller->window()->makeKeyAndOrderFront();
    application->setShouldTerminate(NUiShouldTerminate::create(quitCheck.get(), &DemoQuitCheck::shouldTerminate));
    application->setShouldHandleReopen(
        NUiShouldHandleReopen::create(quitCheck.get(), &DemoQuitCheck::shouldHandleReopen));

    NSmartPtr<NUiRenderer> renderer;
    NUiRenderer::create(mode, STDIN_FILENO, STDOUT_FILENO, renderer);
    if (renderer) {
        renderer->setInputEnded([] { NMainRunLoop::shared()->stop(); });
        renderer->start();
    }
    if (!application->isTerminated())
        NMainRunLoop::shared()->run();
    if (renderer) {
        renderer->render();
        renderer->stop();
    }
    NSmartPtr<NString> copied;
    application->pasteboard()->string(copied);
    if (copied)
        std::fprintf(stderr, "pasteboard: %s\n", copied->utf8String());
    application->setShouldTerminate(nullptr);
    application->setShouldHandleReopen(nullptr);
    quitCheck->controller = nullptr;
    return 0;
}

NToolCommandRegistration gUiDemo { "ui-demo",
    "the main window and the connections informer over a stand-in agent, through the terminal renderer",
    uiDemoCommand };

} // namespace
