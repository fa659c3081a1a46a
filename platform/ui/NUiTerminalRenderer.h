#pragma once

#include <string>
#include <vector>

#include "platform/ui/NUiRenderer.h"

class NUiAlert;

// Full screen on a terminal: the focused window with every control a person
// can act on numbered (a label ending in ":" on the line of the control it
// names), and the alert showing (its buttons numbered after them), drawn
// again with ANSI sequences when what it shows changed. A window that shows
// (a new window, a sheet) takes the focus; Tab goes to the next window.
// Input lines: "n" clicks control n (or answers with alert button n),
// "n=text" types into control n, the commands of NUiCommandReader with a
// control's number ("choose n ITEM", "erase n", "return n", ...), "help"
// lists them on the screen, "q" is the menu's Quit. Anything else prints
// one error line under the screen and changes nothing.
class NUiTerminalRenderer : public NUiRenderer {
    N_CLASS(NUiTerminalRenderer, NUiRenderer)
public:
    NUiTerminalRenderer(int inputFd, int outputFd);
    ~NUiTerminalRenderer() override;

    void handleLine(const std::string& line) override;
    void render() override;
    // The screen's text without the ANSI sequences.
    std::string screenText();

protected:
    void showError(const std::string& message) override;

private:
    struct Numbered {
        NUiControl* control = nullptr;
        NUiAlert* alert = nullptr;
        int64_t alertCode = 0;
        bool isAlertButton = false;
    };
    NUiWindow* focusedWindow();
    void numberedItems(std::vector<Numbered>& out, std::string& screen);
    void runCommand(const NUiCommand& command);

    // Windows are compared by identity only; the references let go of a
    // closed window at the next draw.
    NSmartPtr<NUiWindow> m_focused;
    std::vector<NSmartPtr<NUiWindow>> m_seen;
    std::string m_shown;
    std::string m_error;
    bool m_showHelp = false;
};
