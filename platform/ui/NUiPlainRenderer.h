#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/ui/NUiRenderer.h"

// One line per changed window, row or alert, and for the application's
// status line, for scripts and logs:
//     [ui] status | Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection
//     [ui] MainWindow | Computer ID: 123456789 | Access code: Kq4821 | Status: Ready for connection | [Copy]
//     [ui] QVAConnectionsInformer row1 | Grace | M-7 | KOBA | 0:02:10 | [disconnect]
//     [ui] alert | Active connections | All active ... | 1=Disconnect all | 0=Cancel
//     [ui] SettingsEditor | {Access code} / Network | Mode: (o) Auto-generated code | Expiration time: {1 hour} | ( ) Custom access code | [Set] (off)
// A label ending in ":" is joined with the text after it; empty and
// collapsed texts are left out; a push or picture button shows as
// "[title]" (its accessibility description when it has no title), an
// untitled one in a row by its name; a control that takes no input now is
// followed by "(off)". A text that follows the time on its own (a
// session's running duration) brings no line by itself. Windows of one
// identifier are told apart by their own number from the second on
// ("AskAuthDialog#2"), which stays theirs while other windows come and go
// and is never given to another: a command names the window whose line it
// read. A window that goes away prints "[ui] NAME closed", an answered
// alert "[ui] alert closed". Input: the commands of
// NUiCommandReader, controls named by WINDOW CONTROL; "help" lists them
// and "help WINDOW" that window's controls by name with what each takes.
// A control is also found by the text it shows ("click MainWindow Copy";
// click, clear and return take the rest of the line, blanks and all). A
// malformed or impossible one prints one "[ui] error:" line and changes
// nothing; so does quit while an alert shows, which is answered first. The
// application's notices come as its console lines.
class NUiWindow;

class NUiPlainRenderer : public NUiRenderer {
    N_CLASS(NUiPlainRenderer, NUiRenderer)
public:
    NUiPlainRenderer(int inputFd, int outputFd);
    ~NUiPlainRenderer() override;

    void handleLine(const std::string& line) override;
    void render() override;
    // The lines the model shows now, keyed by what they describe.
    void currentLines(std::vector<std::pair<std::string, std::string>>& out);

protected:
    void showError(const std::string& message) override;

private:
    // A line, keyed by what it describes, and what decides whether it
    // changed: the line without the texts that follow the time.
    struct Shown {
        std::string key;
        std::string line;
        std::string compared;
    };
    void shownLines(std::vector<Shown>& out);
    // The window a command names: its identifier, with "#N" for the
    // window of that identifier whose ordinal is N (see
    // NUiRenderer::windowName).
    void windowForName(const std::string& name, NSmartPtr<NUiWindow>& out);
    // The shown windows of the identifier a name that names none has, for
    // its error: " (shown: Ask#2, Ask#3)", or nothing.
    std::string othersOfName(const std::string& name);
    // The commands, or with a window's name its controls.
    void showHelp(const std::string& windowName);
    // The newest alert's answers: "alert 1: OK, alert 0: Cancel".
    std::string alertAnswers();

    std::map<std::string, std::string> m_shown;
};
