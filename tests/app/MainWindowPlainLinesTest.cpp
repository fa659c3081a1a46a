// The plain renderer's lines for a scripted session over the main window
// and the connections informer: what a script reads and the commands it
// sends, compared with the expected text.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/QVAgentDefaultsQC.h"
#include "app/QVAConnectionsInformer.h"
#include "app/QVQMainWindowController.h"
#include "platform/ui/NUiPasteboard.h"
#include "platform/ui/NUiPlainRenderer.h"
#include "platform/ui/NUiWindow.h"
#include "tests/app/AppTestSupport.h"
#include "tests/platform/ui/NUiTestSupport.h"

using namespace apptest;

namespace {

class MainWindowPlainLinesTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        ASSERT_EQ(pipe2(output, O_CLOEXEC | O_NONBLOCK), 0);
        NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
        agent->m_settings = NMakeObject<QVAgentSettings>(defaults.get());
        QVAgentAccessCodeSettings info = agent->m_settings->accessCodeInfo();
        info.m_mode = kQVAccessCodeModeAutomatic;
        info.m_accessCode = str("Kq4821");
        agent->m_settings->setAccessCodeInfo(info);
        agent->m_computerId = str("123456789");
        agent->m_state = kQVAgentStateConnected;
        QVQMainWindowController::create(controller);
        controller->setAgent(agent);
        controller->window()->makeKeyAndOrderFront();
        NUiRenderer::create(NUiRenderer::Mode::Plain, -1, output[1], renderer);
    }
    void TearDown() override
    {
        renderer = nullptr;
        controller = nullptr;
        close(output[0]);
        close(output[1]);
        AppTest::TearDown();
    }
    std::string written() { return uitest::readAvailable(output[0]); }
    void notify()
    {
        agent->stateChanged.invoke(agent.get());
        NMainRunLoop::shared()->runFor(0.01);
    }

    int output[2] = { -1, -1 };
    NSmartPtr<QVQMainWindowController> controller;
    NSmartPtr<NUiRenderer> renderer;
};

TEST_F(MainWindowPlainLinesTest, ScriptedSession)
{
    // The application's status line first: the host's state whichever
    // window is in front.
    renderer->render();
    EXPECT_EQ(written(),
        "[ui] status | Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection\n"
        "[ui] MainWindow | Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection | "
        "[Copy] | [Preferences] | [Help] (off)\n");

    renderer->handleLine("click MainWindow m_accessCodeCopyButton");
    NSmartPtr<NString> copied;
    NUiApplication::shared()->pasteboard()->string(copied);
    EXPECT_EQ(text(copied), "Computer ID: 123456789, Access code: Kq4821");

    // A viewer connects; its row is named by position, its token never shown.
    ClientFields client;
    client.sessionId = "reconnect-token-Zm9vYmFy";
    client.name = "Grace";
    client.machineUid = "M-77";
    client.serviceType = "qvp";
    client.systemSessionId = kOwnSession;
    client.actions = { "disconnect" };
    client.connectTS = 70;
    controller->connectionsInformer()->setClockForTesting([] { return int64_t(200500000); });
    agent->m_clients = makeClients({ client });
    notify();
    renderer->render();
    EXPECT_EQ(written(),
        "[ui] status | Computer ID: 123456789 | Access code: Kq4821 | Status: A remote user is connected.\n"
        "[ui] MainWindow | Computer ID: 123456789 | Access code: Kq4821 | Status: A remote user is connected. | "
        "[Copy] | [Preferences] | [Help] (off)\n"
        "[ui] QVAConnectionsInformer\n"
        "[ui] QVAConnectionsInformer row1 | Grace | M-77 | KOBA | 0:02:10 | [disconnect]\n");

    // The row's disconnect asks first; the script answers Disconnect.
    NUiApplication::shared()->setInteractive(true);
    std::string during;
    NUiApplication::shared()->setAlertResponder([&](NUiAlert*) -> std::optional<NUiAlertAnswer> {
        renderer->render();
        during = written();
        renderer->handleLine("alert 1");
        return std::nullopt;
    });
    renderer->handleLine("click QVAConnectionsInformer row1.disconnect");
    EXPECT_EQ(during,
        "[ui] alert | Active connections | This action will disconnect Grace. Do you want to continue? | "
        "1=Disconnect | 0=Cancel\n");
    EXPECT_EQ(agent->m_sessionActions, std::vector<std::string> { "reconnect-token-Zm9vYmFy:disconnect" });

    agent->m_clients = makeClients({});
    notify();
    renderer->render();
    EXPECT_EQ(written(),
        "[ui] status | Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection\n"
        "[ui] MainWindow | Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection | "
        "[Copy] | [Preferences] | [Help] (off)\n"
        "[ui] QVAConnectionsInformer closed\n"
        "[ui] QVAConnectionsInformer row1 closed\n"
        "[ui] alert closed\n");

    renderer->handleLine("type MainWindow m_statusField hello");
    renderer->handleLine("alert 7");
    EXPECT_EQ(written(),
        "[ui] error: m_statusField does not take that now\n"
        "[ui] error: alert answer must be 1, 0 or -1\n");
    NUiApplication::shared()->setAlertResponder(nullptr);
}

} // namespace
