#include "platform/ui/NUiRenderer.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <unistd.h>
#include <wchar.h>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cwchar>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiFormatter.h"
#include "platform/ui/NUiHTMLView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiListView.h"
#include "platform/ui/NUiPlainRenderer.h"
#include "platform/ui/NUiPopUpButton.h"
#include "platform/ui/NUiTerminalRenderer.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiToolbar.h"
#include "platform/ui/NUiWindow.h"
#include "tests/platform/ui/NUiTestSupport.h"
#include "tests/support/TestTemporaryPath.h"

using uitest::str;
using uitest::text;

namespace {

// A renderer writing into a pipe that the test reads back.
class NUiRendererOutputTest : public uitest::UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        ASSERT_EQ(pipe2(output, O_CLOEXEC | O_NONBLOCK), 0);
    }
    void TearDown() override
    {
        renderer = nullptr;
        close(output[0]);
        close(output[1]);
        UiTest::TearDown();
    }
    std::string written() { return uitest::readAvailable(output[0]); }

    int output[2] = { -1, -1 };
    NSmartPtr<NUiRenderer> renderer;
};

// A window with a label pair, a secure field, a titled button and a list
// whose rows are keyed by secrets; what the renderer writes is read back
// from a pipe.
class NUiRendererTest : public NUiRendererOutputTest {
protected:
    void SetUp() override
    {
        NUiRendererOutputTest::SetUp();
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

    class Recorder : public NObject {
        N_CLASS(Recorder, NObject)
    public:
        void clicked(NUiControl* control) { clicks += text(control->identifier()) + ";"; }
        int32_t refuseToQuit(NUiApplication*)
        {
            *asked = true;
            return int32_t(NUiTerminateReply::Cancel);
        }
        std::string clicks;
        bool* asked = nullptr;
    };

    void addLabel(const char* id, const char* value)
    {
        NSmartPtr<NUiLabel> label;
        NUiLabel::create(str(id), label);
        label->setStringValue(str(value));
        window->addControl(label);
    }

    NSmartPtr<NUiWindow> window;
    NSmartPtr<NUiTextField> password;
    NSmartPtr<NUiButton> ok;
    NSmartPtr<NUiListView> list;
    NSmartPtr<Recorder> recorder = NMakeObject<Recorder>();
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
        "[ui] error: unknown command: frobnicate (help lists the commands)\n");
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

// A window under a sheet takes no input but the sheet's, for a person and
// for the driver alike; Escape presses a Cancel button, else leaves a
// field; close goes through the close button; help lists only what a
// field takes; the application's status line has a line of its own.
TEST_F(NUiRendererTest, SheetsEscapeCloseAndTheStatusLineInPlainLines)
{
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, output[1], renderer);
    NUiApplication::shared()->setStatusLine(str("Computer ID: 1 | Access code: Ab1234 | Status: Ready"));
    renderer->render();
    EXPECT_EQ(written().rfind("[ui] status | Computer ID: 1 | Access code: Ab1234 | Status: Ready\n[ui] Login |", 0),
        0u);
    renderer->handleLine("help");
    std::string help = written();
    EXPECT_NE(help.find("[ui] windows: Login\n"), std::string::npos) << help;
    EXPECT_NE(help.find("[ui]   close WINDOW "), std::string::npos) << help;
    EXPECT_NE(help.find("[ui]   escape WINDOW [CONTROL] "), std::string::npos) << help;

    // Nothing answers Return in the field: help does not offer it, and
    // Escape only leaves the field.
    renderer->handleLine("help Login");
    EXPECT_NE(written().find("[ui]   m_password: (empty) | type, clear, erase, escape\n"), std::string::npos);
    renderer->handleLine("escape Login m_password");
    renderer->handleLine("escape Login");
    EXPECT_EQ(written(), "[ui] error: Login has nothing to cancel\n");
    NSmartPtr<NUiButton> cancel;
    NUiButton::create(str("m_cancelButton"), NUiButton::Type::Push, cancel);
    cancel->setTitle(str("Cancel"));
    cancel->setAction(NUiAction::create(recorder.get(), &Recorder::clicked));
    window->addControl(cancel);
    renderer->handleLine("escape Login m_password");
    renderer->handleLine("escape Login");
    EXPECT_EQ(recorder->clicks, "m_cancelButton;m_cancelButton;");

    NSmartPtr<NUiWindow> sheet;
    NUiWindow::create(str("Sheet"), sheet);
    ASSERT_TRUE(window->beginSheet(sheet, nullptr));
    written();
    for (const char* line : { "click Login m_okButton", "type Login m_password x", "click Login row1.drop",
             "close Login" })
        renderer->handleLine(line);
    std::string refused = "[ui] error: Login takes no input while its sheet Sheet is up\n";
    EXPECT_EQ(written(), refused + refused + refused + refused);
    NUiDriver driver;
    EXPECT_FALSE(driver.click("Login", "m_okButton"));
    EXPECT_EQ(recorder->clicks, "m_cancelButton;m_cancelButton;");
    window->endSheet(sheet, 0);
    EXPECT_TRUE(driver.click("Login", "m_okButton"));

    window->setStyleMask(kNUiWindowTitled);
    renderer->handleLine("close Login");
    EXPECT_EQ(written(), "[ui] error: Login has no close button\n");
    window->setStyleMask(kNUiWindowTitled | kNUiWindowClosable);
    renderer->handleLine("close Login");
    EXPECT_TRUE(window->isClosed());
    renderer->render();
    EXPECT_EQ(written(), "[ui] Login closed\n[ui] Login row1 closed\n[ui] Login row2 closed\n");
}

// q answers an alert that shows instead of asking to quit on top of it: as
// Escape would (its Cancel button), else with its unattended answer.
TEST_F(NUiRendererTest, TerminalQuitAnswersTheAlertShowing)
{
    auto* terminal = new NUiTerminalRenderer(-1, output[1]);
    renderer = NSmartPtr<NUiRenderer>(terminal);
    bool asked = false;
    NUiApplication::shared()->setShouldTerminate(NUiShouldTerminate::create(recorder.get(),
        &Recorder::refuseToQuit));
    recorder->asked = &asked;
    NUiApplication::shared()->setStatusLine(str("Computer ID: 1 | Access code: Ab1234 | Status: Ready"));
    EXPECT_EQ(terminal->screenText().rfind("Computer ID: 1 | Access code: Ab1234 | Status: Ready\n== ", 0), 0u);

    for (bool hasCancel : { true, false }) {
        NSmartPtr<NUiAlert> alert;
        NUiAlert::createClassic(str("Active connections"), str("Disconnect all"), str(hasCancel ? "Cancel" : "Keep"),
            str(""), str(""), alert);
        alert->setUnattendedAnswer(kNUiAlertDefaultReturn);
        ASSERT_TRUE(alert->beginSheetModalForWindow(window, nullptr));
        terminal->handleLine("q");
        EXPECT_FALSE(alert->isShowing());
        EXPECT_EQ(alert->answer(), hasCancel ? kNUiAlertAlternateReturn : kNUiAlertDefaultReturn);
        EXPECT_FALSE(asked);
    }
    terminal->handleLine("q");
    EXPECT_TRUE(asked);
    NUiApplication::shared()->setShouldTerminate(nullptr);
}

// Before the first window shows nothing has been closed: the screen says
// so, and offers reopen only once a window has gone.
TEST_F(NUiRendererTest, TerminalBeforeTheFirstWindowOffersNothingToReopen)
{
    window->orderOut();
    auto* terminal = new NUiTerminalRenderer(-1, output[1]);
    renderer = NSmartPtr<NUiRenderer>(terminal);
    NUiApplication::shared()->setStatusLine(str("Computer ID: 1 | Access code: Ab1234 | Status: Ready"));
    EXPECT_EQ(terminal->screenText().rfind("Computer ID: 1 | Access code: Ab1234 | Status: Ready\n(no window yet)\n", 0),
        0u);
    window->makeKeyAndOrderFront();
    EXPECT_NE(terminal->screenText().find("[Login]"), std::string::npos);
    window->orderOut();
    EXPECT_NE(terminal->screenText().find("(no window; reopen brings the main window back)\n"), std::string::npos);
}

// In plain lines quit while an alert shows is refused with the alert's
// answers, never a second question on top of it; without one it quits.
TEST_F(NUiRendererTest, PlainQuitWhileAnAlertShowsIsRefused)
{
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, output[1], renderer);
    bool asked = false;
    NUiApplication::shared()->setShouldTerminate(NUiShouldTerminate::create(recorder.get(),
        &Recorder::refuseToQuit));
    recorder->asked = &asked;
    NSmartPtr<NUiAlert> alert;
    NUiAlert::createClassic(str("Active connections"), str("Disconnect all"), str("Cancel"), str(""), str(""), alert);
    ASSERT_TRUE(alert->beginSheetModalForWindow(window, nullptr));
    renderer->render();
    written();
    renderer->handleLine("quit");
    EXPECT_EQ(written(), "[ui] error: an alert is showing: answer it first (alert 1: Disconnect all, alert 0: Cancel)\n");
    EXPECT_FALSE(asked);
    EXPECT_EQ(NUiApplication::shared()->alertCount(), 1u);
    EXPECT_TRUE(alert->isShowing());
    renderer->handleLine("alert 0");
    renderer->handleLine("quit");
    EXPECT_TRUE(asked);
    NUiApplication::shared()->setShouldTerminate(nullptr);
}

// Two shown windows of one name (one approval dialog per viewer) get a line
// each, the second as "Ask#2", and a command can name either. A name stays
// with its window: when the first goes, the other is still "Ask#2", "Ask"
// names no window, and a third is "Ask#3", so that a command written for
// the line one read never reaches another window.
TEST_F(NUiRendererTest, WindowsOfOneNameKeepTheirNumbers)
{
    window->orderOut();
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, output[1], renderer);
    renderer->render();
    written();
    NSmartPtr<NUiWindow> asks[3];
    auto ask = [&](int i) {
        NUiWindow::create(str("Ask"), asks[i]);
        NSmartPtr<NUiLabel> question;
        NUiLabel::create(str("m_question"), question);
        question->setStringValue(str(("question " + std::to_string(i + 1) + "?").c_str()));
        asks[i]->addControl(question);
        NSmartPtr<NUiButton> allow;
        NUiButton::create(str(("m_allow" + std::to_string(i + 1)).c_str()), NUiButton::Type::Push, allow);
        allow->setTitle(str("Allow"));
        allow->setAction(NUiAction::create(this->recorder.get(), &Recorder::clicked));
        asks[i]->addControl(allow);
        asks[i]->makeKeyAndOrderFront();
    };
    ask(0);
    ask(1);
    renderer->render();
    EXPECT_EQ(written(), "[ui] Ask | question 1? | [Allow]\n[ui] Ask#2 | question 2? | [Allow]\n");

    renderer->handleLine("click Ask#2 m_allow2");
    renderer->handleLine("click Ask m_allow1");
    renderer->handleLine("click Ask#3 Allow");
    renderer->handleLine("click Ask#1 Allow");
    EXPECT_EQ(recorder->clicks, "m_allow2;m_allow1;");
    EXPECT_EQ(written(), "[ui] error: no window Ask#3 (shown: Ask, Ask#2)\n[ui] error: no window Ask#1 (shown: Ask, Ask#2)\n");

    asks[0]->close();
    ask(2);
    renderer->render();
    EXPECT_EQ(written(), "[ui] Ask#3 | question 3? | [Allow]\n[ui] Ask closed\n");
    renderer->handleLine("click Ask Allow");
    EXPECT_EQ(written(), "[ui] error: no window Ask (shown: Ask#2, Ask#3)\n");
    renderer->handleLine("click Ask#2 Allow");
    renderer->handleLine("click Ask#3 Allow");
    EXPECT_EQ(recorder->clicks, "m_allow2;m_allow1;m_allow2;m_allow3;");
    // Hidden and shown again, a window keeps its name.
    asks[1]->orderOut();
    renderer->render();
    EXPECT_EQ(written(), "[ui] Ask#2 closed\n");
    asks[1]->orderFront();
    renderer->render();
    EXPECT_EQ(written(), "[ui] Ask#2 | question 2? | [Allow]\n");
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

    // A disconnect question waits for an answer while input is open; the
    // window it is a sheet on takes no input meanwhile.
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
                && shown.find("[ui] error: line too long") != std::string::npos;
        },
        2));
    EXPECT_NE(shown.find("[ui] alert | Active connections | Line one line two | 1=Disconnect all | 0=Cancel"),
        std::string::npos);
    EXPECT_NE(shown.find("[ui] error: Login takes no input while its sheet \"Active connections\" is up\n"),
        std::string::npos)
        << shown;
    EXPECT_EQ(recorder->clicks, "");

    // Input ends: the alert takes its unattended answer (Cancel here).
    close(input[1]);
    EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return ended; }, 2));
    EXPECT_FALSE(alert->isShowing());
    EXPECT_EQ(alert->answer(), kNUiAlertAlternateReturn);
    EXPECT_FALSE(NUiApplication::shared()->isInteractive());
    renderer->stop();
    close(input[0]);
}

// Without a thread to read its input the renderer still shows the windows,
// takes nothing of the input, and stops holding no more references than a
// renderer that had its reader.
TEST_F(NUiRendererTest, NoInputThreadShowsButTakesNoInput)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    NSmartPtr<vmac::Faults> faults;
    vmac::Faults::current(faults);
    std::vector<int32_t> heldAfterStop;
    for (bool threaded : { false, true }) {
        SCOPED_TRACE(threaded ? "with its reader" : "without");
        if (!threaded)
            faults->failNext("ui.inputThread", -1, 1);
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        NUiRenderer::create(NUiRenderer::Mode::Plain, input[0], output[1], renderer);
        renderer->start();
        EXPECT_EQ(faults->failures("ui.inputThread"), 1u);
        std::string line = "click Login m_okButton\n";
        ASSERT_EQ(write(input[1], line.data(), line.size()), ssize_t(line.size()));
        std::string shown;
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil(
            [&] {
                shown += written();
                return shown.find("Login") != std::string::npos && (!threaded || !recorder->clicks.empty());
            },
            2))
            << shown;
        (void)NMainRunLoop::shared()->runUntil([] { return false; }, 0.2);
        EXPECT_EQ(recorder->clicks, threaded ? "m_okButton;" : "");
        renderer->stop();
        heldAfterStop.push_back(renderer->retainCount());
        renderer = nullptr;
        close(input[0]);
        close(input[1]);
    }
    EXPECT_EQ(heldAfterStop[0], heldAfterStop[1]);
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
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
    // Labels are not numbered; "User:" names the label after it.
    EXPECT_NE(screen.find("== Sign in [Login] (1/2) ==\n     User: ada\n  1) []\n  2) <OK>\n"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("  -- row 2 --\n     user of B\n  4) <drop>\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("secret-token"), std::string::npos);

    terminal->handleLine("1=pw");
    terminal->handleLine("4");
    EXPECT_EQ(recorder->clicks, "drop;");
    screen = terminal->screenText();
    EXPECT_NE(screen.find("  1) [\u2022\u2022]\n"), std::string::npos);
    terminal->handleLine("42");
    EXPECT_NE(terminal->screenText().find("error: no control 42"), std::string::npos);
    terminal->handleLine("x");
    EXPECT_NE(terminal->screenText().find("error: unknown input: x (help lists the commands)"), std::string::npos);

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

// A window of every kind a person chooses from: a toolbar, radio buttons, a
// check box, a pop-up, a field behind a formatter that takes digits only,
// a picture button known by its accessibility description, a link. Both
// renderers show their states and values and act on them with the same
// commands.
class NUiRendererChoicesTest : public NUiRendererOutputTest {
protected:
    class Digits : public NUiFormatter {
        N_CLASS(Digits, NUiFormatter)
    public:
        bool isPartialStringValid(NString* text) override
        {
            std::string value = uitest::text(text);
            return value.find_first_not_of("0123456789") == std::string::npos;
        }
    };
    class Recorder : public NObject {
        N_CLASS(Recorder, NObject)
    public:
        void acted(NUiControl* control) { acts += text(control->identifier()) + ";"; }
        bool command(NUiTextField*, NString* name)
        {
            acts += "command " + text(name) + ";";
            return text(name) == kNUiCommandCancelOperation;
        }
        std::string acts;
    };

    void SetUp() override
    {
        NUiRendererOutputTest::SetUp();
        NUiApplication::shared()->setLaunchesForTesting(false);
        NUiWindow::create(str("Prefs"), window);
        window->setTitle(str("Preferences"));
        NUiToolbar::create(str("m_toolbar"), toolbar);
        toolbar->addItem(str("Code"), str("Access code"));
        toolbar->addItem(str("Net"), str("Network"));
        toolbar->setSelectedItemIdentifier(str("Code"));
        add(toolbar);
        NSmartPtr<NUiLabel> mode;
        NUiLabel::create(str("m_modeLabel"), mode);
        mode->setStringValue(str("Mode:"));
        window->addControl(mode);
        for (const char* name : { "m_autoButton", "m_customButton" }) {
            NSmartPtr<NUiButton> radio;
            NUiButton::create(str(name), NUiButton::Type::Radio, radio);
            radio->setTitle(str(name[2] == 'a' ? "Auto" : "Custom"));
            add(radio);
        }
        NUiButton* autoButton = NCast<NUiButton>(control("m_autoButton"));
        autoButton->setState(kNUiStateOn);
        NSmartPtr<NUiLabel> expiration;
        NUiLabel::create(str("m_expirationLabel"), expiration);
        expiration->setStringValue(str("Expiration time:"));
        window->addControl(expiration);
        NUiPopUpButton::create(str("m_selector"), popUp);
        popUp->addItem(str("1 hour"), 3600);
        popUp->addItem(str("1 week"), 604800);
        popUp->addItem(str("Never"), -1);
        add(popUp);
        NUiTextField::create(str("m_portField"), NUiTextField::Style::Plain, field);
        field->setPlaceholder(str("required"));
        field->setFormatter(NMakeObject<Digits>().get());
        field->setDoCommand(NUiDoCommand::create(recorder.get(), &Recorder::command));
        add(field);
        NUiButton::create(str("m_switch"), NUiButton::Type::Switch, box);
        box->setTitle(str("Do not show again"));
        add(box);
        NSmartPtr<NUiButton> settings;
        NUiButton::create(str("m_settingsButton"), NUiButton::Type::Image, settings);
        settings->setAccessibilityDescription(str("Preferences"));
        add(settings);
        NUiButton::create(str("m_applyButton"), NUiButton::Type::Push, apply);
        apply->setTitle(str("Apply"));
        apply->setEnabled(false);
        add(apply);
        NUiHTMLView::create(str("m_helpLinkLabel"), link);
        link->setHTML(str("<a href=\"https://example.com/help\">Learn more</a>"));
        window->addControl(link);
        window->makeKeyAndOrderFront();
    }
    void add(NUiControl* control)
    {
        control->setAction(NUiAction::create(recorder.get(), &Recorder::acted));
        window->addControl(control);
    }
    NUiControl* control(const char* name)
    {
        NSmartPtr<NUiControl> found;
        window->control(str(name), found);
        return found.get();
    }
    std::string fieldText()
    {
        NSmartPtr<NString> value;
        field->stringValue(value);
        return text(value);
    }

    NSmartPtr<NUiWindow> window;
    NSmartPtr<NUiToolbar> toolbar;
    NSmartPtr<NUiPopUpButton> popUp;
    NSmartPtr<NUiTextField> field;
    NSmartPtr<NUiButton> box;
    NSmartPtr<NUiButton> apply;
    NSmartPtr<NUiHTMLView> link;
    NSmartPtr<Recorder> recorder = NMakeObject<Recorder>();
};

TEST_F(NUiRendererChoicesTest, PlainLinesShowStatesAndCommandsChooseAndEdit)
{
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, output[1], renderer);
    renderer->render();
    EXPECT_EQ(written(),
        "[ui] Prefs | {Access code} / Network | Mode: (o) Auto | ( ) Custom | Expiration time: {1 hour} | "
        "[ ] Do not show again | [Preferences] | [Apply] (off) | Learn more\n");

    renderer->handleLine("choose Prefs m_toolbar Network");
    renderer->handleLine("choose Prefs m_selector 1 week");
    renderer->handleLine("click Prefs m_customButton");
    renderer->handleLine("click Prefs m_switch");
    renderer->handleLine("type Prefs m_portField 8O");
    renderer->render();
    EXPECT_EQ(written(),
        "[ui] error: m_portField refused some of the text\n"
        "[ui] Prefs | Access code / {Network} | Mode: ( ) Auto | (o) Custom | Expiration time: {1 week} | 8 | "
        "[x] Do not show again | [Preferences] | [Apply] (off) | Learn more\n");
    EXPECT_EQ(popUp->selectedTag(), 604800);

    // A mistyped field is put right keystroke by keystroke, or emptied.
    renderer->handleLine("type Prefs m_portField 0800");
    renderer->handleLine("erase Prefs m_portField 2");
    EXPECT_EQ(fieldText(), "808");
    renderer->handleLine("erase Prefs m_portField");
    renderer->handleLine("type Prefs m_portField 1");
    EXPECT_EQ(fieldText(), "801");
    renderer->handleLine("erase Prefs m_portField 9");
    EXPECT_EQ(fieldText(), "");
    renderer->handleLine("erase Prefs m_portField");
    renderer->handleLine("type Prefs m_portField 443");
    renderer->handleLine("clear Prefs m_portField");
    EXPECT_EQ(fieldText(), "");
    renderer->handleLine("clear Prefs m_portField");
    EXPECT_EQ(fieldText(), "");
    renderer->handleLine("type Prefs m_portField 443");
    // Return goes to the delegate first, then to the field's action; Escape
    // is the delegate's alone here.
    recorder->acts.clear();
    renderer->handleLine("return Prefs m_portField");
    renderer->handleLine("escape Prefs m_portField");
    EXPECT_EQ(recorder->acts, "command insertNewline:;m_portField;command cancelOperation:;");
    renderer->handleLine("choose Prefs m_selector 3");
    EXPECT_EQ(popUp->selectedTag(), -1);
    EXPECT_EQ(written(), "[ui] error: m_portField does not take that now\n");

    // Refused: an item nobody offers, a choice of a button, a key in a
    // button, a disabled button, a field's edit while it is disabled.
    recorder->acts.clear();
    field->setEnabled(false);
    for (const char* line : { "choose Prefs m_selector 2 weeks", "choose Prefs m_selector 4", "choose Prefs m_switch on",
             "return Prefs m_applyButton", "click Prefs m_applyButton", "erase Prefs m_portField", "clear Prefs m_portField" })
        renderer->handleLine(line);
    EXPECT_EQ(written(),
        "[ui] error: no item 2 weeks in m_selector (1 hour, 1 week, Never)\n"
        "[ui] error: no item 4 in m_selector (1 hour, 1 week, Never)\n"
        "[ui] error: m_switch has no items to choose from\n"
        "[ui] error: m_applyButton does not take that now\n"
        "[ui] error: m_applyButton does not take that now\n"
        "[ui] error: m_portField does not take that now\n"
        "[ui] error: m_portField does not take that now\n");
    EXPECT_EQ(recorder->acts, "");
    EXPECT_EQ(fieldText(), "443");

    // The link is followed by a click.
    renderer->handleLine("click Prefs m_helpLinkLabel");
    NSmartPtr<NMutableArray> opened;
    NUiApplication::shared()->openedItems(opened);
    ASSERT_EQ(opened->count(), 1u);

    // Help: every command, the windows, and a window's controls by name with
    // what each takes.
    renderer->handleLine("help");
    std::string help = written();
    for (const char* command : { "click", "type", "choose", "clear", "erase", "return", "escape", "alert", "help",
             "dump", "quit" })
        EXPECT_NE(help.find(std::string("[ui]   ") + command + " "), std::string::npos) << command << "\n" << help;
    EXPECT_NE(help.find("[ui] windows: Prefs\n"), std::string::npos) << help;
    renderer->handleLine("help Prefs");
    help = written();
    EXPECT_NE(help.find("[ui] Prefs controls:\n[ui]   m_toolbar: Access code / {Network} | choose: Access code, "
                        "Network\n[ui]   m_modeLabel: Mode:\n[ui]   m_autoButton: ( ) Auto | click\n"),
        std::string::npos)
        << help;
    EXPECT_NE(help.find("[ui]   m_selector: {Never} | choose: 1 hour, 1 week, Never\n"), std::string::npos) << help;
    EXPECT_NE(help.find("[ui]   m_portField: 443 (off) | type, clear, erase, return, escape\n"), std::string::npos)
        << help;
    EXPECT_NE(help.find("[ui]   m_settingsButton: [Preferences] | click\n"), std::string::npos) << help;
    field->setEnabled(true);
    renderer->handleLine("clear Prefs m_portField");
    field->setEnabled(false);
    renderer->handleLine("help Prefs");
    EXPECT_NE(written().find("[ui]   m_portField: (empty) (off) | type,"), std::string::npos);
    renderer->handleLine("help Nowhere");
    EXPECT_EQ(written(), "[ui] error: no window Nowhere\n");
}

TEST_F(NUiRendererChoicesTest, TerminalShowsStatesAndFollowsAShownSheet)
{
    auto* terminal = new NUiTerminalRenderer(-1, output[1]);
    renderer = NSmartPtr<NUiRenderer>(terminal);
    std::string screen = terminal->screenText();
    EXPECT_NE(screen.find("== Preferences [Prefs] (1/1) ==\n"
                          "  1) {Access code} / Network\n"
                          "  2) Mode: (o) Auto\n"
                          "  3) ( ) Custom\n"
                          "  4) Expiration time: {1 hour}   choices: 1 hour, 1 week, Never\n"
                          "  5) [] (required)\n"
                          "  6) [ ] Do not show again\n"
                          "  7) <Preferences>\n"
                          "  8) <Apply> (off)\n"
                          "  9) Learn more\n"),
        std::string::npos)
        << screen;

    for (const char* line : { "choose 1 Network", "choose 4 2", "3", "6", "5=123", "erase 5", "return 5" })
        terminal->handleLine(line);
    screen = terminal->screenText();
    EXPECT_NE(screen.find("  1) Access code / {Network}\n  2) Mode: ( ) Auto\n  3) (o) Custom\n"
                          "  4) Expiration time: {1 week}   choices: 1 hour, 1 week, Never\n  5) [12]\n"
                          "  6) [x] Do not show again\n"),
        std::string::npos)
        << screen;
    EXPECT_EQ(recorder->acts, "m_toolbar;m_selector;m_customButton;m_switch;command insertNewline:;m_portField;");
    terminal->handleLine("clear 5");
    EXPECT_EQ(fieldText(), "");
    terminal->handleLine("choose 6 on");
    EXPECT_NE(terminal->screenText().find("error: 6 has no items to choose from"), std::string::npos);
    terminal->handleLine("8");
    EXPECT_NE(terminal->screenText().find("error: 8 does not take that now"), std::string::npos);

    // Help shows every command under the screen until the next input.
    terminal->handleLine("help");
    screen = terminal->screenText();
    for (const char* command : { "  N=TEXT ", "  click N ", "  choose N ITEM ", "  erase N [COUNT] ", "  return N ",
             "  escape [N] ", "  close ", "  reopen ", "  alert N ", "  Tab ", "  Esc ", "  w ", "  q " })
        EXPECT_NE(screen.find(command), std::string::npos) << command << "\n" << screen;
    EXPECT_EQ(screen.find("dump"), std::string::npos);
    terminal->handleLine("dump");
    screen = terminal->screenText();
    EXPECT_EQ(screen.find("  choose N ITEM "), std::string::npos);
    EXPECT_NE(screen.find("error: unknown input: dump"), std::string::npos);

    // A sheet that shows takes the focus; when it ends the window under it
    // has it again.
    NSmartPtr<NUiWindow> sheet;
    NUiWindow::create(str("Sheet"), sheet);
    sheet->setTitle(str("Gateway"));
    NSmartPtr<NUiButton> cancel;
    NUiButton::create(str("m_cancelButton"), NUiButton::Type::Push, cancel);
    cancel->setTitle(str("Cancel"));
    sheet->addControl(cancel);
    ASSERT_TRUE(window->beginSheet(sheet, nullptr));
    EXPECT_NE(terminal->screenText().find("== Gateway [Sheet] (2/2) ==\n  1) <Cancel>\n"), std::string::npos);
    window->endSheet(sheet, 0);
    EXPECT_NE(terminal->screenText().find("== Preferences [Prefs] (1/1) =="), std::string::npos);
}

// A control is also found by the label it shows: a radio button's or a
// check box's title (whole, blanks and all), a picture button's
// description in another case, a link's text. A label that two controls
// show names neither; a name nothing shows is refused.
TEST_F(NUiRendererChoicesTest, PlainLinesFindAControlByTheLabelItShows)
{
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, output[1], renderer);
    renderer->render();
    written();
    recorder->acts.clear();
    for (const char* line : { "click Prefs Custom", "click Prefs Do not show again", "click Prefs preferences",
             "click Prefs Learn more" })
        renderer->handleLine(line);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(recorder->acts, "m_customButton;m_switch;m_settingsButton;");
    NSmartPtr<NMutableArray> opened;
    NUiApplication::shared()->openedItems(opened);
    EXPECT_EQ(opened->count(), 1u);

    NSmartPtr<NUiButton> again;
    NUiButton::create(str("m_applyAgainButton"), NUiButton::Type::Push, again);
    again->setTitle(str("Apply"));
    add(again);
    recorder->acts.clear();
    for (const char* line : { "click Prefs Apply", "clear Prefs m_portField now", "click Prefs Nothing here" })
        renderer->handleLine(line);
    EXPECT_EQ(written(),
        "[ui] error: several controls show Apply: name one of m_applyButton, m_applyAgainButton\n"
        "[ui] error: no control m_portField now in Prefs\n"
        "[ui] error: no control Nothing here in Prefs\n");
    EXPECT_EQ(recorder->acts, "");
}

// Where nothing can open a link (no opener on the PATH), the person is told
// the address to open instead: the link was followed, no error.
TEST_F(NUiRendererChoicesTest, ALinkNothingCanOpenIsNoError)
{
    std::string folder = testpath::temporaryPattern("zu-no-opener");
    ASSERT_TRUE(mkdtemp(folder.data()));
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    NUiApplication::shared()->setLaunchesForTesting(true);
    setenv("PATH", folder.c_str(), 1);
    auto* terminal = new NUiTerminalRenderer(-1, output[1]);
    renderer = NSmartPtr<NUiRenderer>(terminal);
    terminal->handleLine("9");
    std::string screen = terminal->screenText();
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, output[1], renderer);
    renderer->render();
    written();
    renderer->handleLine("click Prefs m_helpLinkLabel");
    setenv("PATH", savedPath.c_str(), 1);
    rmdir(folder.c_str());
    EXPECT_EQ(screen.find("error:"), std::string::npos) << screen;
    EXPECT_EQ(written(), "");
    NSmartPtr<NMutableArray> opened;
    NUiApplication::shared()->openedItems(opened);
    EXPECT_EQ(opened->count(), 2u);
}

// On a terminal too small for the window the status line stays on top and
// the footer and input at the bottom; the window shows a page at a time
// (PgDn, PgUp), help too (which alone outgrows 80x24), and an alert shows
// whole.
TEST_F(NUiRendererChoicesTest, TerminalKeepsTheStatusLineOnASmallTerminal)
{
    auto* terminal = new NUiTerminalRenderer(-1, output[1]);
    renderer = NSmartPtr<NUiRenderer>(terminal);
    const std::string status = "Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection";
    NUiApplication::shared()->setStatusLine(str(status.c_str()));
    const int columns = 80;
    int rows = 12;
    terminal->setSizeForTesting(rows, columns);
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        std::string screen = terminal->screenText();
        EXPECT_EQ(screen.rfind(status + "\n", 0), 0u) << screen;
        EXPECT_LE(NUiTerminalRenderer::terminalRows(screen, columns), rows) << screen;
        EXPECT_NE(screen.find("q: quit\n"), std::string::npos) << screen;
        EXPECT_EQ(screen.substr(screen.size() - 2), "> ") << screen;
        return screen;
    };
    std::string first = check("the first page");
    EXPECT_NE(first.find("== Preferences [Prefs] (1/1) =="), std::string::npos);
    EXPECT_NE(first.find(": PgDn for more --\n"), std::string::npos);
    EXPECT_EQ(first.find("9) Learn more"), std::string::npos);
    terminal->handleKeys("\x1b[6~");
    std::string second = check("the next page");
    EXPECT_NE(second.find("9) Learn more"), std::string::npos);
    EXPECT_NE(second.find("PgUp back --\n"), std::string::npos);
    // Numbers still reach controls on other pages.
    terminal->handleLine("6");
    EXPECT_EQ(box->state(), kNUiStateOn);
    terminal->handleKeys("\x1b[5~");
    std::string back = check("back");
    auto marker = [](const std::string& screen) { return screen.substr(screen.find("-- lines")); };
    EXPECT_EQ(marker(back), marker(first));
    EXPECT_NE(back.find("  6) [x] Do not show again\n"), std::string::npos) << back;

    NSmartPtr<NUiAlert> alert;
    NUiAlert::createClassic(str("Active connections"), str("Disconnect all"), str("Cancel"), str(""),
        str("All active sessions will be disconnected."), alert);
    ASSERT_TRUE(alert->beginSheetModalForWindow(window, nullptr));
    std::string asked = check("an alert");
    EXPECT_NE(asked.find("!! Active connections\n   All active sessions will be disconnected.\n"
                         "  10) <Disconnect all>\n  11) <Cancel>\n"),
        std::string::npos)
        << asked;
    alert->answerWithCode(kNUiAlertAlternateReturn);

    // 80x24: the window whole, help a page at a time.
    rows = 24;
    terminal->setSizeForTesting(rows, columns);
    std::string whole = check("80x24");
    EXPECT_EQ(whole.find("-- lines"), std::string::npos) << whole;
    EXPECT_NE(whole.find("9) Learn more"), std::string::npos);
    terminal->handleLine("help");
    std::string help = check("help");
    EXPECT_NE(help.find("-- lines 1-"), std::string::npos);
    terminal->handleKeys("\x1b[6~");
    EXPECT_NE(check("help's next page").find("  q "), std::string::npos);
}

// The columns a terminal gives a UTF-8 line, as the C library's UTF-8
// table counts them: a CJK character or an emoji takes two.
int terminalColumnsOf(const std::string& line)
{
    locale_t table = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    EXPECT_NE(table, locale_t(0));
    locale_t previous = uselocale(table);
    int columns = 0;
    std::mbstate_t state {};
    for (size_t at = 0; at < line.size();) {
        wchar_t c = 0;
        size_t length = std::mbrtowc(&c, line.data() + at, line.size() - at, &state);
        EXPECT_LT(length, size_t(-2)) << line;
        if (length == 0 || length >= size_t(-2))
            break;
        columns += std::max(wcwidth(c), 0);
        at += length;
    }
    uselocale(previous);
    freelocale(table);
    return columns;
}

// Every line within the terminal's width in columns (a technician's name
// in CJK and emoji counted two a character), long ones broken at blanks (a
// word is never cut where a blank can break it), and the rows shown no
// more than the terminal has, the prompt last: for each size, the window,
// help, an alert, and an alert with a notice or an error under it, under a
// status line wider than 80 columns.
TEST_F(NUiRendererChoicesTest, TerminalKeepsEveryLineWithinTheWidth)
{
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    auto* terminal = new NUiTerminalRenderer(input[0], output[1]);
    renderer = NSmartPtr<NUiRenderer>(terminal);
    // Started: the application's notices reach it.
    terminal->start();
    const std::string status = "Computer ID: 123456789 | Access code: Kq4821 | Status: A remote user is connected.";
    ASSERT_GT(status.size(), 80u);
    NUiApplication::shared()->setStatusLine(str(status.c_str()));
    NSmartPtr<NUiLabel> technician;
    NUiLabel::create(str("m_technicianLabel"), technician);
    const std::string name = "Technician: 山田太郎 (ヤマダタロウ) 🎧🎧 サポート担当 東京都千代田区丸の内一丁目 "
                             "大手町ファーストスクエア🏢";
    technician->setStringValue(str(name.c_str()));
    window->addControl(technician);
    ASSERT_GT(terminalColumnsOf(name), 100);
    auto words = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string word; in >> word;)
            out.push_back(word);
        return out;
    };
    NSmartPtr<NUiAlert> alert;
    NUiAlert::createClassic(str("Active connections"), str("Disconnect all"), str("Cancel"), str(""),
        str("All active sessions will be disconnected. Do you want to continue?"), alert);
    const std::string notice = "The screen may blank or lock while a viewer watches: this X session names no session "
                               "bus (DBUS_SESSION_BUS_ADDRESS), so a desktop that times idleness itself cannot be "
                               "asked to keep it awake";
    const std::vector<std::pair<int, int>> sizes = { { 24, 80 }, { 24, 76 }, { 20, 80 }, { 11, 80 }, { 10, 80 },
        { 40, 120 }, { 14, 60 }, { 8, 60 } };
    for (const std::string state : { "window", "help", "alert", "alert and a note", "alert and an error" }) {
        terminal->handleLine(state == "help" ? "help" : "");
        bool alerting = state.rfind("alert", 0) == 0;
        if (alerting)
            ASSERT_TRUE(alert->beginSheetModalForWindow(window, nullptr));
        if (state == "alert and a note")
            NUiApplication::shared()->postNotice(str(notice.c_str()));
        if (state == "alert and an error")
            terminal->handleLine("alert 7");
        // What each line says, whatever the width: the same words in the
        // same order.
        terminal->setSizeForTesting(500, 1000);
        std::string tall = terminal->screenText();
        if (state == "alert and a note")
            EXPECT_NE(tall.find("note: " + notice + "\n"), std::string::npos) << tall;
        if (state == "alert and an error")
            EXPECT_NE(tall.find("error: alert answer must be 1, 0 or -1\n"), std::string::npos) << tall;
        std::vector<std::string> said = words(tall);
        for (auto [rows, columns] : sizes) {
            SCOPED_TRACE(state + " at " + std::to_string(rows) + "x" + std::to_string(columns));
            terminal->setSizeForTesting(500, columns);
            EXPECT_EQ(words(terminal->screenText()), said);
            terminal->setSizeForTesting(rows, columns);
            std::string screen = terminal->screenText();
            std::istringstream lines(screen);
            for (std::string line; std::getline(lines, line);)
                EXPECT_LE(terminalColumnsOf(line), columns) << line;
            EXPECT_LE(NUiTerminalRenderer::terminalRows(screen, columns), rows) << screen;
            EXPECT_EQ(screen.rfind(columns > 80 ? status + "\n"
                                                : "Computer ID: 123456789 | Access code: Kq4821 |\n"
                                                  "Status: A remote user is connected.\n",
                          0),
                0u)
                << screen;
            // The prompt on the last row, where the text cursor stays.
            EXPECT_EQ(screen.substr(screen.size() - 2), "> ") << screen;
            EXPECT_EQ(screen.find('\n', screen.size() - 2), std::string::npos) << screen;
            if (alerting) {
                EXPECT_NE(screen.find("!! Active connections"), std::string::npos) << screen;
                EXPECT_NE(screen.find("<Disconnect all>\n"), std::string::npos) << screen;
                EXPECT_NE(screen.find("<Cancel>\n"), std::string::npos) << screen;
            }
            if (state == "alert and an error")
                EXPECT_NE(screen.find("error: alert answer must be 1, 0 or -1\n"), std::string::npos) << screen;
            // Room for the whole window: nothing of it is left out.
            if (rows >= 24 && !alerting)
                EXPECT_NE(screen.find("q: quit\n"), std::string::npos) << screen;
        }
        if (alerting)
            alert->answerWithCode(kNUiAlertAlternateReturn);
        (void)written();
    }
    // A key takes a notice away: it has been seen.
    NUiApplication::shared()->postNotice(str(notice.c_str()));
    terminal->setSizeForTesting(500, 1000);
    EXPECT_NE(terminal->screenText().find("note: The screen may blank"), std::string::npos);
    terminal->handleKeys("4");
    std::string typed = terminal->screenText();
    EXPECT_EQ(typed.find("note: "), std::string::npos) << typed;
    EXPECT_EQ(typed.substr(typed.size() - 3), "> 4") << typed;
    terminal->stop();
    close(input[1]);
    close(input[0]);
}

} // namespace

namespace {

// Keys as the reader hands them on: the screen drawn again for them, then
// the keys, then the screen again.
class KeyedTerminal : public NUiTerminalRenderer {
public:
    using NUiTerminalRenderer::NUiTerminalRenderer;
    void keysPressed(const std::string& keys)
    {
        keysArrived();
        render();
        handleKeys(keys);
        render();
    }
};

class DialogClicks : public NObject {
    N_CLASS(DialogClicks, NObject)
public:
    void clicked(NUiControl* control)
    {
        std::string name = text(control->identifier());
        clicks += name + ";";
        if (opened)
            opened(name);
    }
    std::string clicks;
    // What a click opens, by the button's name.
    std::function<void(const std::string&)> opened;
};

} // namespace

// A main window (Copy, Preferences) and approval dialogs alike but for
// their question (Deny, Allow), asking consent as a viewer's request does.
// Whatever happens between what the person read and Return, a number typed
// answers only the window it was typed for: a dialog that shows never takes
// the focus from the window in front (it waits, named under the screen;
// Preferences, which the person opened, takes it),
// one that comes to the front takes no answer in its first second, and a
// line typed for a window that went is dropped with a notice that says
// whose question it was.
TEST_F(NUiRendererOutputTest, ANumberTypedAnswersOnlyTheWindowItWasTypedFor)
{
    struct Rig {
        KeyedTerminal* terminal = nullptr;
        double now = 100.0;
        std::function<NSmartPtr<NUiWindow>(const std::string&)> dialog;
        void wait(double seconds)
        {
            now += seconds;
            terminal->render();
        }
    };
    struct Case {
        const char* name;
        std::function<void(Rig&)> run;
        const char* clicks;
        const char* shows;
    };
    // The colleague's dialog in front for a while, as the person reads it.
    auto reading = [](Rig& rig) {
        NSmartPtr<NUiWindow> colleague = rig.dialog("colleague");
        rig.terminal->render();
        rig.terminal->keysPressed("\t");
        rig.wait(3.0);
        return colleague;
    };
    auto strangerThenAllow = [&](double after) {
        return [=](Rig& rig) {
            NSmartPtr<NUiWindow> colleague = reading(rig);
            NSmartPtr<NUiWindow> stranger = rig.dialog("stranger");
            rig.terminal->render();
            rig.wait(after);
            rig.terminal->keysPressed("2");
            rig.terminal->keysPressed("\r");
        };
    };
    const Case cases[] = {
        { "a stranger asks; Allow 0.3 s later", strangerThenAllow(0.3), "colleague.allow;",
            "waiting: \"Approval\" [Ask#2] (stranger would like to see your screen) (Tab goes to it)" },
        { "a stranger asks; Allow 0.8 s later", strangerThenAllow(0.8), "colleague.allow;", "" },
        { "a stranger asks; Allow 1.5 s later", strangerThenAllow(1.5), "colleague.allow;", "" },
        { "a stranger asks before the screen shows it; Allow at once",
            [&](Rig& rig) {
                NSmartPtr<NUiWindow> colleague = reading(rig);
                NSmartPtr<NUiWindow> stranger = rig.dialog("stranger");
                rig.terminal->keysPressed("2\r");
            },
            "colleague.allow;", "" },
        { "2 and Return on the main window as a stranger asks",
            [](Rig& rig) {
                rig.terminal->keysPressed("2");
                NSmartPtr<NUiWindow> stranger = rig.dialog("stranger");
                rig.terminal->render();
                rig.wait(0.3);
                rig.terminal->keysPressed("\r");
            },
            "main.preferences;", "== Preferences [Prefs] (3/3) ==" },
        { "a stranger asks just before 2 and Return on the main window",
            [](Rig& rig) {
                NSmartPtr<NUiWindow> stranger = rig.dialog("stranger");
                rig.terminal->render();
                rig.wait(0.2);
                rig.terminal->keysPressed("2\r");
            },
            "main.preferences;", "" },
        { "the dialog typed for goes; the main window is in front again",
            [&](Rig& rig) {
                NSmartPtr<NUiWindow> colleague = reading(rig);
                NSmartPtr<NUiWindow> stranger = rig.dialog("stranger");
                rig.terminal->render();
                rig.terminal->keysPressed("2");
                colleague->close();
                rig.terminal->render();
                rig.terminal->keysPressed("\r");
            },
            "",
            "note: what was typed for \"Approval\" [Ask] (colleague would like to see your screen) was dropped: "
            "\"Main\" [Main] has the focus now" },
        { "a dialog brought to the front takes no answer in its first second",
            [](Rig& rig) {
                NSmartPtr<NUiWindow> stranger = rig.dialog("stranger");
                rig.terminal->render();
                rig.terminal->keysPressed("\t");
                EXPECT_NE(rig.terminal->screenText().find("(just shown: it takes no answer until it has been on the "
                                                          "screen for a second)"),
                    std::string::npos);
                rig.wait(0.5);
                rig.terminal->keysPressed("2\r");
                EXPECT_NE(rig.terminal->screenText().find("error: \"Approval\" [Ask] (stranger would like to see "
                                                          "your screen) has just come up: read it"),
                    std::string::npos)
                    << rig.terminal->screenText();
                rig.wait(0.6);
                EXPECT_EQ(rig.terminal->screenText().find("just shown"), std::string::npos);
                rig.terminal->keysPressed("2\r");
            },
            "stranger.allow;", "" },
        { "the last window goes: a dialog takes the focus, not an answer",
            [](Rig& rig) {
                NSmartPtr<NUiWindow> stranger = rig.dialog("stranger");
                rig.terminal->render();
                rig.terminal->keysPressed("w");
                EXPECT_NE(rig.terminal->screenText().find("== Approval [Ask] (1/1) =="), std::string::npos);
                rig.wait(0.2);
                rig.terminal->keysPressed("2\r");
            },
            "", "has just come up" },
        { "nothing changed", [&](Rig& rig) {
             NSmartPtr<NUiWindow> colleague = reading(rig);
             rig.terminal->keysPressed("2");
             rig.terminal->keysPressed("\r");
         },
            "colleague.allow;", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NUiApplication::shared()->resetForTesting();
        NSmartPtr<DialogClicks> clicks = NMakeObject<DialogClicks>();
        std::vector<NSmartPtr<NUiWindow>> windows;
        auto window = [&](const char* identifier, const char* title, const std::string& who,
                          std::vector<const char*> buttons, bool consent) {
            NSmartPtr<NUiWindow> shown;
            NUiWindow::create(str(identifier), shown);
            shown->setTitle(str(title));
            shown->setStyleMask(kNUiWindowTitled | kNUiWindowClosable);
            shown->setAsksConsent(consent);
            if (consent) {
                NSmartPtr<NUiLabel> question;
                NUiLabel::create(str("m_question"), question);
                question->setStringValue(str((who + " would like to see your screen").c_str()));
                shown->addControl(question);
            }
            for (const char* answer : buttons) {
                NSmartPtr<NUiButton> button;
                NUiButton::create(str((who + "." + answer).c_str()), NUiButton::Type::Push, button);
                button->setTitle(str(answer));
                button->setAction(NUiAction::create(clicks.get(), &DialogClicks::clicked));
                shown->addControl(button);
            }
            shown->makeKeyAndOrderFront();
            windows.push_back(shown);
            return shown;
        };
        clicks->opened = [&](const std::string& clicked) {
            if (clicked == "main.preferences")
                window("Prefs", "Preferences", "prefs", { "close" }, false);
        };
        Rig rig;
        rig.terminal = new KeyedTerminal(-1, output[1]);
        renderer = NSmartPtr<NUiRenderer>(rig.terminal);
        rig.terminal->setClockForTesting([&rig] { return rig.now; });
        rig.dialog = [&](const std::string& who) { return window("Ask", "Approval", who, { "deny", "allow" }, true); };
        window("Main", "Main", "main", { "copy", "preferences" }, false);
        rig.terminal->render();
        ASSERT_NE(rig.terminal->screenText().find("== Main [Main] (1/1) =="), std::string::npos);
        (void)written();
        c.run(rig);
        EXPECT_EQ(clicks->clicks, c.clicks);
        std::string drawn = written();
        if (*c.shows)
            EXPECT_NE(drawn.find(c.shows), std::string::npos) << drawn;
        std::string screen = rig.terminal->screenText();
        EXPECT_EQ(screen.substr(screen.size() - 2), "> ") << screen;
        renderer = nullptr;
    }
}
