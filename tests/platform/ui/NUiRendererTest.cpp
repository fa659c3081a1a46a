#include "platform/ui/NUiRenderer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiListView.h"
#include "platform/ui/NUiPlainRenderer.h"
#include "platform/ui/NUiTerminalRenderer.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"
#include "tests/platform/ui/NUiTestSupport.h"

using uitest::str;
using uitest::text;

namespace {

// A window with a label pair, a secure field, a titled button and a list
// whose rows are keyed by secrets; what the renderer writes is read back
// from a pipe.
class NUiRendererTest : public uitest::UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        ASSERT_EQ(pipe2(output, O_CLOEXEC | O_NONBLOCK), 0);
        NUiWindow::create(str("Login"), window);
        addLabel("m_userLabel", "User:");
        addLabel("m_userField", "ada");
        NUiTextField::create(str("m_password"), NUiTextField::Style::Secure, password);
        window->addControl(password);
        NUiButton::create(str("m_okButton"), NUiButton::Type::Push, ok);
        ok->setTitle(str("OK"));
        ok->setAction(NUiAction::create(this->recorder.get(), &Recorder::clicked));
        window->addControl(ok);
        NUiListView::create(str("m_list"), list);
        for (const char* key : { "secret-token-a", "secret-token-b" }) {
            NSmartPtr<NUiListRow> row;
            NUiListRow::create(str(key), row);
            NSmartPtr<NUiLabel> name;
            NUiLabel::create(str("name"), name);
            name->setStringValue(str((std::string("user of ") + (key[13] == 'a' ? "A" : "B")).c_str()));
            row->addControl(name);
            NSmartPtr<NUiButton> drop;
            NUiButton::create(str("drop"), NUiButton::Type::Image, drop);
            drop->setAction(NUiAction::create(this->recorder.get(), &Recorder::clicked));
            row->addControl(drop);
            list->insertRow(row, -1);
        }
        window->addControl(list);
        window->makeKeyAndOrderFront();
    }
    void TearDown() override
    {
        renderer = nullptr;
        close(output[0]);
        close(output[1]);
        UiTest::TearDown();
    }

    class Recorder : public NObject {
        N_CLASS(Recorder, NObject)
    public:
        void clicked(NUiControl* control) { clicks += text(control->identifier()) + ";"; }
        std::string clicks;
    };

    void addLabel(const char* id, const char* value)
    {
        NSmartPtr<NUiLabel> label;
        NUiLabel::create(str(id), label);
        label->setStringValue(str(value));
        window->addControl(label);
    }
    std::string written() { return uitest::readAvailable(output[0]); }

    int output[2] = { -1, -1 };
    NSmartPtr<NUiWindow> window;
    NSmartPtr<NUiTextField> password;
    NSmartPtr<NUiButton> ok;
    NSmartPtr<NUiListView> list;
    NSmartPtr<Recorder> recorder = NMakeObject<Recorder>();
    NSmartPtr<NUiRenderer> renderer;
};

TEST_F(NUiRendererTest, PlainLinesForWindowsRowsAndCommands)
{
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, output[1], renderer);
    password->typeText(str("hunter2"));
    renderer->render();
    EXPECT_EQ(written(),
        "[ui] Login | User: ada | \u2022\u2022\u2022\u2022\u2022\u2022\u2022 | [OK]\n"
        "[ui] Login row1 | user of A | [drop]\n"
        "[ui] Login row2 | user of B | [drop]\n");
    renderer->render();
    EXPECT_EQ(written(), "");

    renderer->handleLine("type Login m_password !");
    renderer->handleLine("click Login row2.drop");
    renderer->handleLine("click Login m_okButton");
    EXPECT_EQ(recorder->clicks, "drop;m_okButton;");
    renderer->render();
    EXPECT_EQ(written(), "[ui] Login | User: ada | \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022 | [OK]\n");

    // Malformed or impossible commands: one error line each, nothing done.
    for (const char* line : { "click Login", "click Nowhere m_okButton", "click Login row9.drop",
             "click Login m_userField", "alert 1", "frobnicate" })
        renderer->handleLine(line);
    EXPECT_EQ(written(),
        "[ui] error: usage: click WINDOW CONTROL\n"
        "[ui] error: no window Nowhere\n"
        "[ui] error: no control row9.drop in Login\n"
        "[ui] error: m_userField does not take that now\n"
        "[ui] error: no alert is showing\n"
        "[ui] error: unknown command: frobnicate\n");
    EXPECT_EQ(recorder->clicks, "drop;m_okButton;");

    // The snapshot names rows by position; no key reaches the output.
    renderer->handleLine("dump");
    std::string dump = written();
    EXPECT_NE(dump.find("\"id\":\"row2\""), std::string::npos);
    EXPECT_EQ(dump.find("secret-token"), std::string::npos);
    EXPECT_EQ(dump.find("hunter2"), std::string::npos);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1);

    window->orderOut();
    renderer->render();
    EXPECT_EQ(written(), "[ui] Login closed\n[ui] Login row1 closed\n[ui] Login row2 closed\n");
}

// Two shown windows of one name (one approval dialog per viewer) get a line
// each, the second as "Ask#2", and a command can name either; when the
// first goes, the other is "Ask" again.
TEST_F(NUiRendererTest, WindowsOfOneNameAreNumbered)
{
    window->orderOut();
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, output[1], renderer);
    renderer->render();
    written();
    NSmartPtr<NUiWindow> asks[2];
    for (int i = 0; i < 2; ++i) {
        NUiWindow::create(str("Ask"), asks[i]);
        NSmartPtr<NUiLabel> question;
        NUiLabel::create(str("m_question"), question);
        question->setStringValue(str(i == 0 ? "first?" : "second?"));
        asks[i]->addControl(question);
        NSmartPtr<NUiButton> allow;
        NUiButton::create(str(i == 0 ? "m_allowFirst" : "m_allowSecond"), NUiButton::Type::Push, allow);
        allow->setTitle(str("Allow"));
        allow->setAction(NUiAction::create(this->recorder.get(), &Recorder::clicked));
        asks[i]->addControl(allow);
        asks[i]->makeKeyAndOrderFront();
    }
    renderer->render();
    EXPECT_EQ(written(), "[ui] Ask | first? | [Allow]\n[ui] Ask#2 | second? | [Allow]\n");

    renderer->handleLine("click Ask#2 m_allowSecond");
    renderer->handleLine("click Ask m_allowFirst");
    renderer->handleLine("click Ask#3 m_allowFirst");
    EXPECT_EQ(recorder->clicks, "m_allowSecond;m_allowFirst;");
    EXPECT_EQ(written(), "[ui] error: no window Ask#3\n");

    asks[0]->orderOut();
    renderer->render();
    EXPECT_EQ(written(), "[ui] Ask | second? | [Allow]\n[ui] Ask#2 closed\n");
    renderer->handleLine("click Ask m_allowSecond");
    EXPECT_EQ(recorder->clicks, "m_allowSecond;m_allowFirst;m_allowSecond;");
}

TEST_F(NUiRendererTest, InputFromThePipeAndItsEnd)
{
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    NUiRenderer::create(NUiRenderer::Mode::Plain, input[0], output[1], renderer);
    bool ended = false;
    renderer->setInputEnded([&] { ended = true; });
    renderer->start();
    EXPECT_TRUE(NUiApplication::shared()->isInteractive());

    // A disconnect question waits for an answer while input is open.
    NSmartPtr<NUiAlert> alert;
    NUiAlert::createClassic(str("Active connections"), str("Disconnect all"), str("Cancel"), str(""),
        str("Line one\nline two"), alert);
    alert->setDisconnectQuestion();
    std::string line = "click Login m_okButton\n" + std::string(5000, 'x') + "\n";
    ASSERT_EQ(write(input[1], line.data(), line.size()), ssize_t(line.size()));
    ASSERT_TRUE(alert->beginSheetModalForWindow(window, nullptr));
    std::string shown;
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil(
        [&] {
            shown += written();
            return shown.find("[ui] alert |") != std::string::npos
                && shown.find("[ui] error:") != std::string::npos;
        },
        2));
    EXPECT_NE(shown.find("[ui] alert | Active connections | Line one line two | 1=Disconnect all | 0=Cancel"),
        std::string::npos);
    EXPECT_NE(shown.find("[ui] error: line too long"), std::string::npos);
    EXPECT_EQ(recorder->clicks, "m_okButton;");

    // Input ends: the alert takes its unattended answer (Cancel here).
    close(input[1]);
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return ended; }, 2));
    EXPECT_FALSE(alert->isShowing());
    EXPECT_EQ(alert->answer(), kNUiAlertAlternateReturn);
    EXPECT_FALSE(NUiApplication::shared()->isInteractive());
    renderer->stop();
    close(input[0]);
}

// The program's console handed to a line renderer that owns the output:
// with the output full and nobody reading, a console line neither waits nor
// is lost, and it comes after the lines written before it once the reader
// is back. A screen renderer has no such stream.
TEST_F(NUiRendererTest, ConsoleLinesJoinThePlainLinesWithoutWaiting)
{
    int blocking[2];
    ASSERT_EQ(pipe2(blocking, O_CLOEXEC), 0);
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, blocking[1], renderer);
    NSmartPtr<NOutputStream> stream;
    renderer->outputStream(stream);
    ASSERT_TRUE(stream);
    std::string filler;
    for (int i = 0; i < 8000; ++i)
        filler += "[ui] filler line " + std::to_string(100000 + i) + "\n";
    ASSERT_GT(filler.size(), size_t(fcntl(blocking[1], F_GETPIPE_SZ)));
    ASSERT_EQ(stream->write(filler.data(), filler.size()).m_code, kNResultOK);

    NConsoleSetStream(stream);
    auto start = std::chrono::steady_clock::now();
    NConsoleWriteLine("application terminated.");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    NConsoleSetStream(nullptr);
    EXPECT_LT(waited, 1.0);

    std::string all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (all.size() < filler.size() + 24 && std::chrono::steady_clock::now() < deadline) {
        char buffer[65536];
        pollfd ready { blocking[0], POLLIN, 0 };
        if (poll(&ready, 1, 100) > 0) {
            ssize_t n = read(blocking[0], buffer, sizeof buffer);
            if (n > 0)
                all.append(buffer, size_t(n));
        }
    }
    EXPECT_EQ(all, filler + "application terminated.\n");

    stream = nullptr;
    renderer = nullptr;
    close(blocking[0]);
    close(blocking[1]);

    renderer = NSmartPtr<NUiRenderer>(new NUiTerminalRenderer(-1, output[1]));
    renderer->outputStream(stream);
    EXPECT_FALSE(stream);
}

TEST_F(NUiRendererTest, TerminalNumbersControlsAndCyclesWindows)
{
    NSmartPtr<NUiWindow> other;
    NUiWindow::create(str("Other"), other);
    other->setTitle(str("Second"));
    other->orderFront();
    auto* terminal = new NUiTerminalRenderer(-1, output[1]);
    renderer = NSmartPtr<NUiRenderer>(terminal);
    window->setTitle(str("Sign in"));
    std::string screen = terminal->screenText();
    EXPECT_NE(screen.find("== Sign in [Login] (1/2) =="), std::string::npos);
    EXPECT_NE(screen.find("  1) m_userLabel: User:\n"), std::string::npos);
    EXPECT_NE(screen.find("  3) m_password: \n"), std::string::npos);
    EXPECT_NE(screen.find("  4) m_okButton: <OK>\n"), std::string::npos);
    EXPECT_NE(screen.find("  -- row 2 --\n  7) row2.name: user of B\n  8) row2.drop: <row2.drop>\n"), std::string::npos);
    EXPECT_EQ(screen.find("secret-token"), std::string::npos);

    terminal->handleLine("3=pw");
    terminal->handleLine("8");
    EXPECT_EQ(recorder->clicks, "drop;");
    screen = terminal->screenText();
    EXPECT_NE(screen.find("  3) m_password: \u2022\u2022\n"), std::string::npos);
    terminal->handleLine("42");
    EXPECT_NE(terminal->screenText().find("error: no control 42"), std::string::npos);
    terminal->handleLine("x");
    EXPECT_NE(terminal->screenText().find("error: unknown input: x"), std::string::npos);

    terminal->handleLine("\t");
    EXPECT_NE(terminal->screenText().find("== Second [Other] (2/2) =="), std::string::npos);
    terminal->handleLine("\t");
    EXPECT_NE(terminal->screenText().find("[Login]"), std::string::npos);

    terminal->render();
    std::string drawn = written();
    EXPECT_EQ(drawn.rfind("\x1b[H\x1b[2J", 0), 0u);
    terminal->render();
    EXPECT_EQ(written(), "");
}

} // namespace
