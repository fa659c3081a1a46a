#pragma once

#include <string>
#include <vector>

#include "platform/ui/NUiRenderer.h"

class NUiAlert;

// Full screen on a terminal: the focused window with every control
// numbered, and the alert showing (its buttons numbered after them),
// drawn again with ANSI sequences when what it shows changed. Input lines:
// "n" clicks control n (or answers with alert button n), "n=text" types
// into control n, a Tab goes to the next window, "q" is the menu's Quit.
// Anything else prints one error line under the screen and changes nothing.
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
        std::string label;
        NUiControl* control = nullptr;
        NUiAlert* alert = nullptr;
        int64_t alertCode = 0;
        bool isAlertButton = false;
    };
    NUiWindow* focusedWindow();
    void numberedItems(std::vector<Numbered>& out, std::string& screen);

    uint64_t m_focus = 0;
    bool m_focusChosen = false;
    std::string m_shown;
    std::string m_error;
};
