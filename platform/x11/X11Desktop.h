#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ZuShared/object/NResult.h"
#include "platform/machine/Desktop.h"

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace vmac {

struct GnomeModule;
class X11Capture;
class X11Clipboard;
class X11Displays;
class X11Input;
class X11Pointer;
class X11ScreenSaver;

// The X display the host runs on, shared as the machine's desktop (see
// Desktop): its outputs and modes through RandR, its pixels through MIT-SHM
// (XGetImage where that is missing) with DAMAGE rectangles, the pointer's
// image through XFixes, injected input through XTest with the server's
// keyboard map, a window minimized through the window manager's request,
// the pointer moves the host did not make (X11Pointer), the
// CLIPBOARD selection as the general pasteboard (X11Clipboard), and its
// screen saver held off while the machine keeps the display awake
// (X11ScreenSaver). One X screen is shared: the default screen of the
// display. Its server going away (the person logged out) is told to the
// machine (Machine::desktopLost).
//
// One thread ("X11") owns the connection and does all the X work; the
// Desktop calls hand it their work and wait for what they answer. The
// displays as last read are kept apart for readers on any thread.
class X11Desktop : public Desktop {
    N_CLASS_NAMED(X11Desktop, "vmac::X11Desktop", Desktop)
public:
    // Connects to `name` (null: $DISPLAY) and starts the thread; on a
    // failure `out` stays null and `reason` says why (no such display, a
    // refused connection, no RandR where it is needed, ...).
    static NResult open(const char* name, NSmartPtr<X11Desktop>& out, std::string& reason);
    ~X11Desktop() override;

    const char* kind() const override { return "x11"; }
    std::string name() const override { return m_name; }

    void copyDisplays(DesktopDisplays& out) override;
    int32_t applyModes(const std::vector<DesktopModeChange>& changes) override;
    void watchFramebuffer(uint32_t display, Framebuffer* framebuffer, bool watching) override;
    void postEvent(Event* event) override;
    NResult minimizeFocusedWindow() override;
    void copyOpeningNotes(std::vector<DesktopNote>& out) override;
    void servicesReplaced() override;
    void keepDisplayAwake(bool awake) override;
    void wakeDisplay() override;
    bool sharesClipboard() const override { return true; }
    void takeClipboard(uint64_t changeCount) override;
    NResult copyClipboardData(uint64_t generation, const std::string& type, double seconds,
        NSmartPtr<NData>& out) override;

    // Ends the thread after undoing what the host changed for its own use
    // (keys mapped for characters the keyboard lacks, keys and buttons still
    // held) and closes the connection. The desktop answers as one without
    // displays afterwards. Called when the host ends; idempotent.
    void stop();

    // Whether frames are read through MIT-SHM (false: XGetImage).
    bool readsThroughSharedMemory();
    // Waits until the X thread has handled everything queued and the
    // events the server sent so far (tests).
    void syncForTesting();
    // Whether the screen saver is suspended now (tests).
    bool keepsDisplayAwakeForTesting();
    // The module and session bus the screen saver's idle inhibitor uses
    // (X11ScreenSaver::setSessionBusForTesting), and whether it holds one
    // now (tests).
    void setSessionBusForTesting(const GnomeModule* module, const std::string& address);
    bool inhibitsSessionForTesting();
    // How many chunked clipboard answers are under way (tests).
    size_t clipboardTransfersForTesting();
    // How long a spare key keeps its keysym once idle, and how many keep
    // one now (tests).
    void setSpareHoldForTesting(double seconds);
    size_t spareKeysInUseForTesting();

    // For the thread's parts: run `work` on the X thread (in order), and
    // run it there and wait for it (false when the thread is gone or
    // stuck for more than `seconds`).
    void perform(std::function<void()> work);
    bool performAndWait(std::function<void()> work, double seconds = 5.0);
    // The displays as the X thread last read them, published for readers.
    void publishDisplays(const DesktopDisplays& displays);

private:
    X11Desktop(Display* display, std::string name);
    NResult start(std::string& reason);
    void run();
    void runTasks();
    void dispatch(XEvent& event);
    // Reads the displays again; a change goes to the window server and the
    // capture.
    void readDisplays();
    double nextDeadline();
    void shutDownOnThread();

    Display* m_display;
    std::string m_name;
    int m_wake = -1;
    std::thread m_thread;
    std::thread::id m_threadId;

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    bool m_running = false;
    DesktopDisplays m_displays;
    std::vector<DesktopNote> m_openingNotes;

    // Owned and used by the X thread only.
    std::unique_ptr<X11Displays> m_heads;
    std::unique_ptr<X11Capture> m_capture;
    std::unique_ptr<X11Input> m_input;
    std::unique_ptr<X11Pointer> m_pointer;
    std::unique_ptr<X11Clipboard> m_clipboard;
    std::unique_ptr<X11ScreenSaver> m_screenSaver;
    bool m_lost = false;
};

} // namespace vmac
