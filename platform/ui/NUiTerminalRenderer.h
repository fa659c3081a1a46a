#pragma once

#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/NUiRenderer.h"

class NUiAlert;

// Full screen on a terminal: the application's status line, the focused
// window with every control a person can act on numbered (a label ending in
// ":" on the line of the control it names), and the alert showing (its
// buttons numbered after them), drawn again with ANSI sequences when what
// it shows changed. A window that shows takes the focus (a new window, a
// sheet), except a question that asks the person's consent (a viewer's
// request for approval): it takes the focus only where no window has it,
// and otherwise waits, named on a line under the screen, until the person
// goes to it with Tab, so that keys meant for the window in front never
// answer it. A window asking consent takes no answer (and says so) until
// it has been in front for a second, however it came there. When the
// focused window goes, the one the person had in front before it has the
// focus again. Windows are named as the plain lines name them
// ("AskAuthDialog#2").
//
// Keys act as they are pressed (a terminal's input is taken out of line
// mode while the renderer runs, and given back as it was): Tab goes to the
// next window, Escape cancels (an alert, sheet or dialog with a Cancel
// button; with text typed it empties the line), Ctrl-D on an empty line
// ends the input, and on an empty line "w" closes the focused window and
// "q" is the menu's Quit (while an alert shows it answers the alert
// instead, as Escape would, else with its unattended answer). Other keys
// build a line, shown under the screen (a secure field's text as bullets),
// run by Return: "n" clicks control n (or answers with alert button n),
// "n=text" types into control n, the commands of NUiCommandReader with a
// control's number ("choose n ITEM", "erase n", "return n", "escape n",
// ...), "close" closes the focused window, "reopen" brings the main window
// back, "help" lists them on the screen, "quit" is q's long form.
// Anything else prints one error line under the screen and changes
// nothing. What is typed belongs to the window the screen showed focused
// (and the alerts it showed) when its first key was pressed: when another
// window has the focus, or an alert showed or went, by Return, the line is
// dropped with a notice that says so and whose question it was typed for,
// so that a number typed for one dialog never answers another. The
// application's notices show under the screen until the next key. The
// status line stays on top and the footer, messages and input
// at the bottom: a window (or help) taller than the room between them
// shows a page at a time, PgDn and PgUp turning the pages, and an alert
// shows whole above the footer. On a terminal too small for the alert
// beside them, the window goes, then the blank rows, a notice, an alert's
// explanation and the footer, then an error, so that every screen fits
// its rows and the prompt always shows. Widths are counted in the
// terminal's columns (a CJK character or an emoji takes two). The
// terminal's size is read before every screen, and a change of it draws
// the screen again.
class NUiTerminalRenderer : public NUiRenderer {
    N_CLASS(NUiTerminalRenderer, NUiRenderer)
public:
    NUiTerminalRenderer(int inputFd, int outputFd);
    ~NUiTerminalRenderer() override;

    void start() override;
    void stop() override;
    void handleLine(const std::string& line) override;
    // Keys as they were pressed (tests and the reader).
    void handleKeys(const std::string& bytes) override;
    void render() override;
    // The screen's text without the ANSI sequences.
    std::string screenText();
    // Tests: the terminal's size, in place of the output's own.
    void setSizeForTesting(int rows, int columns);
    // The rows a text takes on a terminal `columns` wide (a line longer
    // than that wraps).
    static int terminalRows(const std::string& text, int columns);
    // Tests: monotonic seconds, in place of the system's clock.
    void setClockForTesting(std::function<double()> clock);

protected:
    void showError(const std::string& message) override;
    void showNotice(const std::string& text) override;
    void keysArrived() override;

private:
    struct Numbered {
        NUiControl* control = nullptr;
        NUiAlert* alert = nullptr;
        int64_t alertCode = 0;
        bool isAlertButton = false;
    };
    // Where an escape sequence (a cursor key's) stands in the input.
    enum class EscapeState : uint8_t { None, Pending, Sequence, SingleShift };
    // A line of the parts that always show (the status line, the alerts,
    // the footer, the messages, the prompt), and how long it stays on a
    // terminal too small for all of them: the lowest `keep` goes first.
    struct PinnedLine {
        std::string text;
        int keep = 0;
    };
    // The screen's pieces: the status line, the focused window, the alerts.
    struct ScreenParts {
        std::string status;
        std::string window;
        std::vector<PinnedLine> alerts;
        NUiWindow* focused = nullptr;
    };

    NUiWindow* focusedWindow();
    void setFocus(NUiWindow* window);
    // Whether a window that showed since the last look takes the focus,
    // with `focusShown` whether a shown window has it now.
    bool takesFocusAsItShows(NUiWindow* window, bool focusShown);
    // A window asking consent, in front for less than its moment: it takes
    // no answer yet.
    bool consentTooSoon(NUiWindow* window);
    // Refuses, with an error that says why, an answer to such a window.
    bool refusedAsTooSoon(NUiWindow* window);
    // "Title" [name], and a question's first text, which tells whose it is.
    std::string describedWindow(NUiWindow* window);
    // The windows shown that the person has not had in front yet; empty
    // for none.
    std::string waitingLine();
    double now();
    void numberedItems(std::vector<Numbered>& out, ScreenParts& parts);
    bool terminalSize(int& rows, int& columns);
    std::string fitScreen(const std::vector<PinnedLine>& top, const std::string& paged,
        const std::vector<PinnedLine>& pinned, const std::vector<PinnedLine>& bottom);
    // The pinned lines alone on a terminal of `rows` too few for all of
    // them: the lines that stay least go first, the prompt stays.
    static std::string fitPinned(const std::vector<PinnedLine>& lines, int rows, int columns);
    static std::string joinedPinned(const std::vector<PinnedLine>& lines, bool last);
    void pageDown();
    void pageUp();
    void runCommand(const NUiCommand& command);
    void nextWindow();
    void escapeKey();
    void escapeTimedOut(uint64_t generation);
    void runTypedLine();
    // Notes what the first key of a line is typed for.
    void noteTypingTarget();
    // Drops the typed line, with a notice, when what it was typed for no
    // longer has the focus; answers whether it did.
    bool dropTypedForAnotherTarget();
    void currentAlerts(std::vector<NSmartPtr<NUiAlert>>& out);
    void closeFocusedWindow();
    // The typed line as the screen shows it: a secure field's text as
    // bullets.
    std::string shownInput(const std::vector<Numbered>& items);
    void takeTerminal();
    void giveTerminalBack();

    // Windows are compared by identity only; the references let go of a
    // closed window at the next draw.
    NSmartPtr<NUiWindow> m_focused;
    // When m_focused came to the front (monotonic seconds).
    double m_focusedSince = 0;
    std::vector<NSmartPtr<NUiWindow>> m_seen;
    // The shown windows the person has had in front, the last most
    // recently.
    std::vector<NSmartPtr<NUiWindow>> m_focusHistory;
    std::function<double()> m_clockForTesting;
    // A window has been shown since the renderer started.
    bool m_windowShown = false;
    std::string m_shown;
    // The terminal's size the screen was drawn for ("ROWSxCOLUMNS"; empty:
    // not a terminal).
    std::string m_shownSize;
    std::string m_error;
    std::string m_notice;
    bool m_showHelp = false;

    std::string m_typed;
    bool m_typedTooLong = false;
    // The window focused and the alerts showing when the typed line began.
    NSmartPtr<NUiWindow> m_typedFor;
    std::vector<NSmartPtr<NUiAlert>> m_typedAlerts;
    // The focused window and the alerts of the last screen drawn, and of
    // the screen shown when keys arrived (while they are handled).
    NSmartPtr<NUiWindow> m_drawnFocus;
    std::vector<NSmartPtr<NUiAlert>> m_drawnAlerts;
    bool m_keysSeenValid = false;
    // A notice shown since the keys being handled were pressed.
    bool m_noticeUnseen = false;
    NSmartPtr<NUiWindow> m_keysSeenFocus;
    std::vector<NSmartPtr<NUiAlert>> m_keysSeenAlerts;
    EscapeState m_escape = EscapeState::None;
    std::string m_escapeParameters;
    // The page shown of a window taller than the terminal: its first line,
    // how many lines it holds, and which window (and help) it pages.
    size_t m_pageOffset = 0;
    size_t m_pageShown = 0;
    std::string m_pageKey;
    int m_rowsForTesting = 0;
    int m_columnsForTesting = 0;
    uint64_t m_escapeGeneration = 0;
    bool m_terminalTaken = false;
    struct termios m_savedTerminal {};
};
