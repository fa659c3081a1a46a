#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/NUiRenderer.h"

class NUiAlert;

// Full screen on a terminal: the application's status line, the focused
// window with every control a person can act on numbered (a label ending in
// ":" on the line of the control it names), and the alert showing (its
// buttons numbered after them), drawn again with ANSI sequences when what
// it shows changed. A window that shows (a new window, a sheet) takes the
// focus.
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
// nothing. The application's notices show under the screen until the next
// input.
class NUiTerminalRenderer : public NUiRenderer {
    N_CLASS(NUiTerminalRenderer, NUiRenderer)
public:
    NUiTerminalRenderer(int inputFd, int outputFd);
    ~NUiTerminalRenderer() override;

    void start() override;
    void stop() override;
    void handleLine(const std::string& line) override;
    void render() override;
    // The screen's text without the ANSI sequences.
    std::string screenText();

protected:
    void showError(const std::string& message) override;
    void showNotice(const std::string& text) override;
    void handleKeys(const std::string& bytes) override;

private:
    struct Numbered {
        NUiControl* control = nullptr;
        NUiAlert* alert = nullptr;
        int64_t alertCode = 0;
        bool isAlertButton = false;
    };
    // Where an escape sequence (a cursor key's) stands in the input.
    enum class EscapeState : uint8_t { None, Pending, Sequence, SingleShift };

    NUiWindow* focusedWindow();
    void numberedItems(std::vector<Numbered>& out, std::string& screen);
    void runCommand(const NUiCommand& command);
    void nextWindow();
    void escapeKey();
    void escapeTimedOut(uint64_t generation);
    void runTypedLine();
    void closeFocusedWindow();
    // The typed line as the screen shows it: a secure field's text as
    // bullets.
    std::string shownInput(const std::vector<Numbered>& items);
    void takeTerminal();
    void giveTerminalBack();

    // Windows are compared by identity only; the references let go of a
    // closed window at the next draw.
    NSmartPtr<NUiWindow> m_focused;
    std::vector<NSmartPtr<NUiWindow>> m_seen;
    std::string m_shown;
    std::string m_error;
    std::string m_notice;
    bool m_showHelp = false;

    std::string m_typed;
    bool m_typedTooLong = false;
    EscapeState m_escape = EscapeState::None;
    uint64_t m_escapeGeneration = 0;
    bool m_terminalTaken = false;
    struct termios m_savedTerminal {};
};
