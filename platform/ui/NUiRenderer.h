#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "platform/ui/NUiOutputQueue.h"

class NOutputStream;
class NString;
class NUiAlert;
class NUiApplication;
class NUiControl;
class NUiWindow;
struct NUiCommand;

// How people see and drive the headless user interface from a terminal.
// Two kinds: full screen with ANSI sequences when the output is a terminal
// (NUiTerminalRenderer), one line per change otherwise (NUiPlainRenderer).
//
// Standard input is read on a reader thread and handed to the main loop,
// line by line (or, for a renderer that takes keys, as it comes), where the
// command runs as a person's act would (through NUiDriver's checks): a
// window that carries a sheet takes no input but the sheet's. While input
// is open the application counts as interactive: alerts wait for an
// answer. When input ends, the alerts showing and every later one take
// their unattended answer. Both kinds show the application's status line
// whichever window is in front.
//
// The model is drawn again after a main-loop turn that changed it: the
// renderer compares what it would show now with what it showed last,
// after every command and at least every 50 ms. Row keys (session tokens,
// file names) are never shown: rows are named by position ("row1").
// Output goes through an NUiOutputQueue: a reader that stops reading never
// stops the main loop.
// Lives on the main thread; only the reader thread reads the input.
class NUiRenderer : public NObject {
    N_CLASS(NUiRenderer, NObject)
public:
    enum class Mode : uint8_t { None, Plain, Terminal };

    // "tty", "plain" or "none"; false for anything else.
    static bool modeFromName(const char* name, Mode& out);
    // A renderer of that mode over the descriptors (not closed by it); null
    // for Mode::None.
    static void create(Mode mode, int inputFd, int outputFd, NSmartPtr<NUiRenderer>& out);
    ~NUiRenderer() override;

    // Starts reading input and drawing; main thread.
    virtual void start();
    // Stops reading and drawing; the reader thread is joined.
    virtual void stop();
    // A line renderer's output as a stream: what is written joins the
    // renderer's lines in order, through the same queue, so it never waits
    // for the reader (the program's console goes there while the renderer
    // owns standard output). It stays usable after stop() and after the
    // renderer is gone, writing only what the output takes at once. Null
    // for a screen renderer, whose output is whole screens.
    void outputStream(NSmartPtr<NOutputStream>& out);
    // Told on the main thread once input has ended.
    void setInputEnded(std::function<void()> callback) { m_inputEnded = std::move(callback); }

    // Runs one line of input as if it had been read (tests and the reader).
    virtual void handleLine(const std::string& line) = 0;
    // Draws what changed since the last draw.
    virtual void render() = 0;

    // One control or row control as people see it: its name for commands
    // ("m_statusField", "row2.disconnect") and its text: a label's or a
    // field's text (a secure field one bullet per character), a link's
    // text, a button's title or else its accessibility description, a
    // radio button as "(o) title" or "( ) title", a check box as "[x]",
    // "[ ]" or "[-]" before its title, a pop-up's chosen item as "{item}",
    // a toolbar's items with the chosen one as "{item}".
    struct Entry {
        std::string name;
        std::string text;
        NUiControl* control = nullptr;
        uint64_t row = 0; // 1-based row number, 0 outside lists
        bool collapsed = false;
        // A person can act on it (a button, field, pop-up, toolbar or link).
        bool interactive = false;
        // A push or picture button: shown framed ("[OK]", "<OK>").
        bool framed = false;
        // A label ending in ":" that names the control after it.
        bool caption = false;
        // The text a person knows the control by: a button's title (else
        // its accessibility description), a link's text; empty for others.
        std::string label;
    };
    // The shown controls of a window in order, rows after their list's
    // place.
    static void windowEntries(NUiWindow* window, std::vector<Entry>& out);
    // The control a command names: by its name, else by the label it shows
    // (exactly, else ignoring case). Null when none does (`error` empty),
    // or when several show that label (`error` names them).
    static NUiControl* controlForName(NUiWindow* window, const std::string& name, std::string& error);
    // The items a pop-up or a toolbar offers, in order; none for others.
    static void choices(NUiControl* control, std::vector<std::string>& out);
    // A person's act on the control, with the checks a person's act gets:
    // false when it had no effect. A click on a link follows it.
    static bool clickControl(NUiControl* control);
    static bool typeIntoControl(NUiControl* control, const std::string& text);
    // The item by its text, else by its position (1 first).
    static bool chooseInControl(NUiControl* control, const std::string& item);
    static bool clearControl(NUiControl* control);
    static bool eraseInControl(NUiControl* control, int64_t count);
    static bool pressKeyInControl(NUiControl* control, bool returnKey);
    // Escape pressed in the window itself: its sheet's, else its Cancel
    // button; false with the reason.
    static bool escapeInWindow(NUiWindow* window, std::string& error);
    // The window's close button: false with the reason when it has none or
    // its sheet is up. The window's controller may keep it open.
    static bool closeWindow(NUiWindow* window, std::string& error);
    // True, with the reason in `error`, when the window carries a sheet and
    // so takes no input but the sheet's.
    static bool refusedBySheet(NUiWindow* window, std::string& error);
    // Runs a command that acts on `control` (click, type, choose, clear,
    // erase, return, escape); false with the reason, `shownName` naming the
    // control in it.
    static bool actOnControl(const NUiCommand& command, NUiControl* control, const std::string& shownName,
        std::string& error);
    // Text made safe for one line: line breaks and other control
    // characters become blanks.
    static std::string oneLine(const std::string& text);
    // The items one after the other, `separator` between them.
    static std::string joined(const std::vector<std::string>& items, const char* separator);
    static std::string text(NString* string);
    // The name commands give a window: its identifier, with "#N" after it
    // from the second window of that identifier on (N its ordinal, which no
    // other window ever has).
    static std::string windowName(NUiWindow* window);
    // The button titles of an alert, with their answer codes.
    static void alertButtons(NUiAlert* alert, std::vector<std::pair<int64_t, std::string>>& out);

protected:
    NUiRenderer(int inputFd, int outputFd, NUiOutputQueue::Kind outputKind);
    void write(const std::string& text);
    // One error line for refused input; nothing else changes.
    virtual void showError(const std::string& message) = 0;
    // Answers the newest alert showing; false when none or no such button.
    bool answerAlert(int64_t code);
    // The application opened again (a click on its icon).
    void reopen();
    void quit();
    // Input comes to handleKeys as it is read rather than line by line
    // (set before start()).
    void setReadsKeys(bool readsKeys) { m_readsKeys = readsKeys; }
    virtual void handleKeys(const std::string& bytes);
    // Keys were read and come next, after the screen is drawn again for
    // them: until then it shows what the person saw when pressing them.
    virtual void keysArrived() { }
    // A notice of the application (see NUiApplication::postNotice).
    virtual void showNotice(const std::string& text);
    // Input ended: alerts take their unattended answers.
    void inputDidEnd();
    // The application's snapshot as one JSON line, rows named by position.
    static std::string dumpLine();

    NUiApplication* m_application;
    const int m_inputFd;
    const int m_outputFd;

private:
    const NUiOutputQueue::Kind m_outputKind;
    std::shared_ptr<NUiOutputQueue> m_output;
    void readLoop();
    void deliverPending(const std::string& pending, bool tooLong);
    void deliverLine(NString* line);
    void deliverRefused(NString* reason);
    void deliverKeys(std::string bytes);
    void deliverEnd();
    void tick();
    void alertDidShow(NUiAlert* alert);
    void noticeDidPost(NString* text);

    std::thread m_reader;
    int m_stopPipe[2] = { -1, -1 };
    bool m_running = false;
    bool m_inputOpen = true;
    bool m_readsKeys = false;
    std::function<void()> m_inputEnded;
};
