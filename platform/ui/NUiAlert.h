#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"

class NMutableDictionary;
class NUiAlert;
class NUiWindow;

// The answers of a classic alert: its default, alternate and other buttons.
constexpr int64_t kNUiAlertDefaultReturn = 1;
constexpr int64_t kNUiAlertAlternateReturn = 0;
constexpr int64_t kNUiAlertOtherReturn = -1;
// The answer of a button-list alert's first button; the next ones count up.
constexpr int64_t kNUiAlertFirstButtonReturn = 1000;
// A modal run ended without a button (the application ended it).
constexpr int64_t kNUiModalResponseAbort = -1001;

// Told how an alert shown as a sheet was answered.
using NUiAlertCompletion = NSelectorBase<void(NUiAlert*, int64_t)>;

// A question with a message, an informative text and buttons, run modally
// (the main loop turns, nested, until it is answered: timers keep firing)
// or shown as a sheet on a window (the completion gets the answer).
//
// Two kinds: classic (default, alternate and other buttons answering 1, 0
// and -1; an empty alternate or other title leaves that button out) and a
// button list (answers 1000, 1001, ... in the order the buttons were added).
//
// Who answers: a person through a renderer or a test's driver clicking a
// button; the application's scripted answers and responder hook; and, when
// nobody is there to ask (a non-interactive run), the unattended answer:
// the default button unless the alert says otherwise (a question whose
// default button would disconnect someone answers its alternate, Cancel).
// Main thread only.
class NUiAlert : public NObject {
    N_CLASS(NUiAlert, NObject)
public:
    enum class Style : uint8_t { Warning, Informational, Critical };

    // A button-list alert without buttons yet (shown with none, it gets "OK").
    static void create(NSmartPtr<NUiAlert>& out);
    // A classic alert; a null or empty default title becomes "OK".
    static void createClassic(NString* message, NString* defaultButton, NString* alternateButton,
        NString* otherButton, NString* informative, NSmartPtr<NUiAlert>& out);
    ~NUiAlert() override;

    bool isClassic() const { return m_classic; }
    void messageText(NSmartPtr<NString>& out) { out = m_message; }
    void setMessageText(NString* text);
    void informativeText(NSmartPtr<NString>& out) { out = m_informative; }
    void setInformativeText(NString* text);
    Style style() const { return m_style; }
    void setStyle(Style style) { m_style = style; }

    // Button-list alerts only: appends a button and answers its code (0 for
    // a classic alert, which gets nothing).
    int64_t addButton(NString* title);
    uint64_t buttonCount() const { return m_buttons.size(); }
    void buttonTitle(uint64_t index, NSmartPtr<NString>& out);
    int64_t buttonCode(uint64_t index) const;

    // The answer when nobody can be asked; the default button's code unless
    // set. setDisconnectQuestion answers the alternate (second) button.
    int64_t unattendedAnswer() const;
    void setUnattendedAnswer(int64_t code);
    void setDisconnectQuestion();

    // Shows the alert and turns the main loop until it is answered; answers
    // the code. Nested runs are allowed (an alert over an alert).
    int64_t runModal();
    // Shows the alert as a sheet on `window`; false when the window already
    // carries an alert or sheet, or the alert is showing.
    bool beginSheetModalForWindow(NUiWindow* window, NSmartPtr<NUiAlertCompletion> completion);

    bool isShowing() const { return m_showing; }
    // The window it is a sheet on (not retained), or null.
    NUiWindow* sheetWindow() const { return m_sheetWindow.get(); }
    // The answer given, once answered.
    int64_t answer() const { return m_answer; }

    // The code of the button Escape presses, the one titled "Cancel"; false
    // when the alert has none.
    bool cancelCode(int64_t& out) const;

    // Answers with the button of that code: false (and nothing happens) when
    // not showing or no button has the code.
    bool answerWithCode(int64_t code);
    // The button whose title is `title`.
    bool clickButton(NString* title);

    // "message", "informative", "style", "classic", "buttons" (each "title"
    // and "code"), "sheetWindow".
    void snapshot(NMutableDictionary* out);

private:
    NUiAlert();
    void addButtonWithCode(NString* title, int64_t code);
    void show(NUiWindow* sheetWindow);

    struct Button {
        NSmartPtr<NString> title;
        int64_t code;
    };
    bool m_classic = false;
    NSmartPtr<NString> m_message;
    NSmartPtr<NString> m_informative;
    Style m_style = Style::Warning;
    std::vector<Button> m_buttons;
    bool m_hasUnattendedAnswer = false;
    int64_t m_unattendedAnswer = 0;
    bool m_showing = false;
    int64_t m_answer = kNUiModalResponseAbort;
    NSmartPtr<NUiWindow> m_sheetWindow; // while showing as a sheet
    NSmartPtr<NUiAlertCompletion> m_completion;
};
