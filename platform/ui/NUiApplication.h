#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "platform/ui/NUiGeometry.h"

class NDictionary;
class NMutableDictionary;
class NUiAlert;
class NUiApplication;
class NUiMenuItem;
class NUiPasteboard;
class NUiWindow;

enum class NUiAppearance : uint8_t { Light, Dark };

// Posted by the application (as the notification's object) on the main
// thread when the appearance changes.
#define kNUiAppearanceDidChangeNotification "NUiAppearanceDidChangeNotification"

// The answers to a termination request.
enum class NUiTerminateReply : int32_t { Cancel = 0, Now = 1, Later = 2 };

// Asked before the application ends: an NUiTerminateReply as an integer.
using NUiShouldTerminate = NSelectorBase<int32_t(NUiApplication*)>;
// Asked when the user opens the running application again, with whether a
// window is visible; true lets the application show its windows itself.
using NUiShouldHandleReopen = NSelectorBase<bool(NUiApplication*, bool)>;

// A scripted answer to an alert: the button's code, given that many seconds
// after the alert shows (the main loop turns meanwhile).
struct NUiAlertAnswer {
    int64_t code = 0;
    double afterSeconds = 0;
};
// Sees every alert as it shows; an answer answers it, none leaves it open.
using NUiAlertResponder = std::function<std::optional<NUiAlertAnswer>(NUiAlert*)>;

// The application of the headless user interface: its windows, main menu,
// activation, the termination and reopen flow, modal runs (the main run
// loop turned nested until the modal window or alert is answered, so timers
// and queued calls keep running), the alerts showing, the about panel, the
// workspace (addresses and files opened with xdg-open), the bundle's facts,
// the screen, the pasteboard, the appearance, and two things of its own
// that renderers show whichever window is in front: a status line and
// notices.
//
// One per process (shared()), main thread only.
class NUiApplication : public NObject {
    N_CLASS(NUiApplication, NObject)
public:
    // The process's application; lives as long as the process.
    static NUiApplication* shared();
    NUiApplication();
    ~NUiApplication() override;

    // Back to a fresh state for the next test: windows closed and forgotten,
    // alerts answered with kNUiModalResponseAbort, menu, callbacks, scripted
    // answers, opened items, pasteboard, images, appearance and screen reset;
    // nothing is launched from then on.
    void resetForTesting();

    // The bundle's facts, fixed when the program was built.
    void bundleIdentifier(NSmartPtr<NString>& out);
    void shortVersion(NSmartPtr<NString>& out);
    void buildVersion(NSmartPtr<NString>& out);
    void localizedName(NSmartPtr<NString>& out);
    void copyright(NSmartPtr<NString>& out);

    // The one screen: its frame and the part windows may use (below the
    // menu bar).
    NUiRect screenFrame() const { return m_screenFrame; }
    NUiRect visibleFrame() const { return m_visibleFrame; }
    void setScreenForTesting(const NUiRect& frame, const NUiRect& visibleFrame);

    // Windows shown and not closed, in the order they were first shown.
    uint64_t windowCount() const { return m_windows.size(); }
    NUiWindow* windowAt(uint64_t index) const { return m_windows[index].get(); }
    // The first listed window with that identifier.
    void windowWithIdentifier(NString* identifier, NSmartPtr<NUiWindow>& out);
    // The listed window with that identifier and ordinal (see
    // NUiWindow::ordinal), or null.
    void windowWithOrdinal(NString* identifier, uint64_t ordinal, NSmartPtr<NUiWindow>& out);
    void keyWindow(NSmartPtr<NUiWindow>& out);
    // The key window unless it is a sheet, else the last visible window.
    void mainWindow(NSmartPtr<NUiWindow>& out);

    // The main menu's items by tag; one added under a tag already used
    // replaces it.
    void addMenuItem(NUiMenuItem* item);
    void menuItemWithTag(int64_t tag, NSmartPtr<NUiMenuItem>& out);

    void activateIgnoringOtherApps(bool ignoringOtherApps);
    bool isActive() const { return m_active; }
    uint64_t activationCount() const { return m_activationCount; }

    // Termination: the should-terminate callback decides (none: now). Now:
    // the will-terminate list is told, the application counts as terminated
    // and the main loop's run() ends. Later: the decision waits for
    // replyToApplicationShouldTerminate.
    void setShouldTerminate(NSmartPtr<NUiShouldTerminate> callback) { m_shouldTerminate = std::move(callback); }
    NSelectorList<void(NUiApplication*)>& willTerminateList() { return m_willTerminate; }
    void terminate(NObject* sender);
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool isTerminated() const { return m_terminated; }
    bool isTerminationPending() const { return m_terminationPending; }

    void setShouldHandleReopen(NSmartPtr<NUiShouldHandleReopen> callback) { m_shouldHandleReopen = std::move(callback); }
    // The user opens the application again: asks the callback; when it lets
    // the application handle it, a miniaturised window comes back. Answers
    // the callback's answer (true without one).
    bool reopen();

    // Shows the window and turns the main loop until stopModalWithCode,
    // abortModal, the window's close or termination; answers the code
    // (kNUiModalResponseAbort unless stopped with one).
    int64_t runModalForWindow(NUiWindow* window);
    // Ends the innermost modal run.
    void stopModalWithCode(int64_t code);
    void abortModal();
    // The innermost modal window, or null.
    NUiWindow* modalWindow() const;
    // Turns the main loop, nested, until `done` or termination.
    void runNestedUntil(const std::function<bool()>& done);

    // Alerts showing, oldest first.
    uint64_t alertCount() const { return m_alerts.size(); }
    NUiAlert* alertAt(uint64_t index) const { return m_alerts[index].get(); }
    bool hasSheetOn(NUiWindow* window);
    // The sheet on the window as people know it: the sheet window's
    // identifier, or an alert sheet's message in quotes; false when the
    // window carries none.
    bool sheetNameOn(NUiWindow* window, std::string& out);
    // Whether someone is there to answer (a renderer); without anyone an
    // alert that nothing else answers gets its unattended answer.
    void setInteractive(bool interactive) { m_interactive = interactive; }
    bool isInteractive() const { return m_interactive; }
    // Told whenever an alert shows, before anyone answers it: a renderer
    // draws it then, so that even an alert answered at once is seen.
    NSelectorList<void(NUiAlert*)>& alertShownList() { return m_alertShown; }
    // Answers, in order, for the next alerts to show (before the responder).
    void queueAlertAnswer(const NUiAlertAnswer& answer) { m_queuedAnswers.push_back(answer); }
    void setAlertResponder(NUiAlertResponder responder) { m_alertResponder = std::move(responder); }

    // The standard about panel, a window "NUiAboutPanel" with the labels
    // "applicationName", "version" and "copyright"; the options may replace
    // them ("ApplicationName", "ApplicationVersion", "Version", "Copyright").
    void orderFrontStandardAboutPanel(NDictionary* options);

    // Hands an address or a file to the desktop (xdg-open, not waited for)
    // and records it. False for an empty text or one starting with "-"
    // (it would be taken for an option), or when no opener can be started.
    // When none can, or the opener ends with a failure later, the person is
    // told what to do instead through a notice: "Open ADDRESS in a browser"
    // ("... in a file manager" for a file).
    bool openURL(NString* address);
    bool openFile(NString* path);
    // What was opened, in order (NString).
    void openedItems(NSmartPtr<NMutableArray>& out) { out = m_opened; }
    void setLaunchesForTesting(bool launches) { m_launches = launches; }

    NUiPasteboard* pasteboard() const { return m_pasteboard.get(); }

    // The bundle's image resources by name, with their size in points. A
    // name added again takes the new size.
    void addImage(NString* name, double width, double height);
    // False (and the sizes untouched) when the bundle has no such image.
    bool imageSize(NString* name, double* width, double* height) const;

    NUiAppearance appearance() const { return m_appearance; }
    // Posts kNUiAppearanceDidChangeNotification when it changes.
    void setAppearance(NUiAppearance appearance);

    // One line on the application's state that people see whichever window
    // is in front (the host's computer id, access code and status); empty
    // for none. Renderers show it with every screen or as a line of its own
    // when it changes.
    void statusLine(NSmartPtr<NString>& out) { out = m_statusLine; }
    void setStatusLine(NString* line);

    // A message for the person, not tied to a window: written as a console
    // line, and told to the notice list, where a screen renderer shows it
    // under its window.
    void postNotice(NString* text);
    NSelectorList<void(NString*)>& noticeList() { return m_notices; }

    // Everything a test or a renderer shows: "windows", "alerts", "menu",
    // "active", "appearance", "modal", "pasteboardChangeCount",
    // "statusLine".
    void snapshot(NMutableDictionary* out);

    // Told by windows and alerts.
    void windowShown(NUiWindow* window, bool makeKey);
    void windowHidden(NUiWindow* window);
    void windowClosed(NUiWindow* window);
    void alertShown(NUiAlert* alert);
    void alertEnded(NUiAlert* alert);

private:
    struct ModalRun {
        NUiWindow* window; // retained by the run's stack frame
        bool stopped;
        int64_t code;
    };
    void finishTermination();
    bool launch(NString* item, const char* instead);
    void openerFailed(NString* notice);
    void scheduleAnswer(NUiAlert* alert, const NUiAlertAnswer& answer);

    NUiRect m_screenFrame;
    NUiRect m_visibleFrame;
    std::vector<NSmartPtr<NUiWindow>> m_windows;
    // The last ordinal given to a window of each identifier.
    std::map<std::string, uint64_t> m_ordinals;
    std::vector<NSmartPtr<NUiMenuItem>> m_menuItems;
    bool m_active = false;
    uint64_t m_activationCount = 0;
    NSmartPtr<NUiShouldTerminate> m_shouldTerminate;
    NSelectorList<void(NUiApplication*)> m_willTerminate;
    bool m_terminated = false;
    bool m_terminationPending = false;
    NSmartPtr<NUiShouldHandleReopen> m_shouldHandleReopen;
    std::vector<ModalRun*> m_modalRuns;
    std::vector<NSmartPtr<NUiAlert>> m_alerts;
    NSelectorList<void(NUiAlert*)> m_alertShown;
    bool m_interactive = false;
    std::deque<NUiAlertAnswer> m_queuedAnswers;
    NUiAlertResponder m_alertResponder;
    NSmartPtr<NMutableArray> m_opened;
    bool m_launches = true;
    NSmartPtr<NUiPasteboard> m_pasteboard;
    std::map<std::string, NUiRect> m_images;
    NUiAppearance m_appearance = NUiAppearance::Light;
    NSmartPtr<NString> m_statusLine;
    NSelectorList<void(NString*)> m_notices;
};
