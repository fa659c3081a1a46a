#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "platform/display/DisplayMode.h"

class NData;

namespace vmac {

class Event;
class Framebuffer;

// One display of a real desktop: where it lies on the desktop, the modes its
// output offers and the current one. Real displays run at one pixel a point,
// so the origin and the modes' sizes are pixels and points alike.
struct DesktopDisplay {
    uint32_t id = 0;
    NIntPoint origin {};
    std::vector<DisplayModeFacts> modes;
    int32_t currentModeID = 0;
};

// The displays of a real desktop at one moment. `generation` changes with
// every change, so a reader can tell whether it is up to date.
struct DesktopDisplays {
    uint64_t generation = 0;
    uint32_t mainDisplay = 0;
    std::vector<DesktopDisplay> displays;
};

struct DesktopModeChange {
    uint32_t display = 0;
    int32_t modeID = 0;
};

// What the desktop's clipboard holds while one of the desktop's own programs
// owns it, as the general pasteboard's flavours: the type identifiers it is
// offered in (their data is read when somebody asks), and for a list of files
// their file URLs, one pasteboard item each. `generation` counts the owners
// the desktop has seen; a read names the one it means.
struct DesktopClipboard {
    uint64_t generation = 0;
    std::vector<std::string> types;
    std::vector<std::string> fileURLs;
};

// A line the desktop had to say when it was opened, at its log level.
struct DesktopNote {
    int32_t level = 0;
    std::string text;
};

// The real desktop of the person who runs the host (the X display it runs
// on), standing behind the machine's services in place of the desktop the
// virtual Mac draws. Callers keep talking to the services; each service asks
// the desktop, when one is installed (Machine::setDesktop), for its part:
//
// - the window server takes its displays, origins, modes and main display
//   from copyDisplays() and hands mode changes to applyModes(); the desktop
//   tells it of changes made elsewhere (WindowServer::desktopDisplaysChanged);
// - a display's framebuffer is kept up to date by the desktop while anybody
//   watches it (watchFramebuffer), with the rectangles that changed;
// - the event system hands it every event posted at the session tap and
//   through the older posting calls (postEvent), after logging them;
// - the desktop sets the cursor server's image whenever the pointer's image
//   changes, and posts the person's own pointer moves to the event system
//   (EventSystem::postLocalMouseMove), as the Mac's own devices would;
// - the machine's power keeps the desktop's display awake while a display-
//   sleep assertion is held (keepDisplayAwake) and wakes it when a user is
//   declared active (wakeDisplay);
// - a desktop that shares its clipboard (sharesClipboard) is the general
//   pasteboard: it announces what its own programs copy
//   (Pasteboard::desktopClipboardChanged) and gives their data when it is
//   read (copyClipboardData); when a program of the machine clears the
//   board, the desktop takes its clipboard (takeClipboard) and offers the
//   board's flavours to its programs, reading them from the board;
// - a desktop whose server goes away for good (the person logged out)
//   tells the machine (Machine::desktopLost), whose handler ends the host.
//
// Facts a desktop cannot tell (login-window mode, permissions, accessibility
// trust) stay with the scenario, whose other sections keep configuring the
// services. A part a desktop does not serve stays with the virtual Mac. The
// sound of the person's session is no part of the display: it has an object
// of its own beside the desktop (DesktopSound).
//
// Any thread may call; an implementation serialises its own work.
class Desktop : public NObject {
    N_CLASS_NAMED(Desktop, "vmac::Desktop", NObject)
public:
    ~Desktop() override;

    // "x11".
    virtual const char* kind() const = 0;
    // What is shared, for people: the X display's name (":0").
    virtual std::string name() const = 0;

    virtual void copyDisplays(DesktopDisplays& out) = 0;
    // Switches displays to modes they offer, all or none: kDisplayErrorNone,
    // or an error of the window server's numbering. The displays read
    // afterwards show the new modes.
    virtual int32_t applyModes(const std::vector<DesktopModeChange>& changes) = 0;
    // The framebuffer of `display` (made by the window server at the size of
    // the display's mode) gained its first observer (`watching`, brought up
    // to date before this returns) or lost its last one.
    virtual void watchFramebuffer(uint32_t display, Framebuffer* framebuffer, bool watching) = 0;
    // An event posted to the machine: the desktop plays it on its own input.
    virtual void postEvent(Event* event) = 0;

    // What the desktop said of itself when it was opened (what is shared
    // and how), for a log that the host sets up only afterwards.
    virtual void copyOpeningNotes(std::vector<DesktopNote>& out) { out.clear(); }

    // The machine made new services (a scenario was loaded): the desktop
    // gives them what they keep themselves (the cursor's image, what the
    // clipboard holds).
    virtual void servicesReplaced() { }

    // While `awake`, the desktop's screen saver and display power saving
    // stay off (a viewer who only watches keeps the person's screen on);
    // false lets them work again. The machine's power tells it.
    virtual void keepDisplayAwake(bool awake) { (void)awake; }
    // Somebody is active: a screen saver that is on goes off, and a display
    // that power saving turned off comes on.
    virtual void wakeDisplay() { }

    // Whether the general pasteboard is this desktop's clipboard; false
    // leaves the pasteboard to the machine.
    virtual bool sharesClipboard() const { return false; }
    // A viewer began (`watching`) or ended watching the clipboard: a desktop
    // that shares its clipboard only while somebody needs it counts them.
    virtual void watchClipboard(bool watching) { (void)watching; }
    // A program of the machine cleared the general pasteboard, whose change
    // count is now `changeCount`: the desktop's clipboard offers the board's
    // flavours from now on, until one of the desktop's programs takes it.
    virtual void takeClipboard(uint64_t changeCount) { (void)changeCount; }
    // A program of the machine put a flavour of a new type on the board
    // that `changeCount` cleared: a desktop whose clipboard announces its
    // types when it is taken announces them again.
    virtual void clipboardFlavorAdded(uint64_t changeCount) { (void)changeCount; }
    // The data of `type` as the clipboard's owner of `generation` gives it,
    // within `seconds`: kPasteboardBadFlavor (an owner that did not answer
    // in time, that refused, or that has gone) or kNResultNotImplemented
    // (no clipboard).
    virtual NResult copyClipboardData(uint64_t generation, const std::string& type, double seconds,
        NSmartPtr<NData>& out);
    // Whether the clipboard took the board that the clear of `changeCount`
    // made, asked once the board's writer has put its flavours, within
    // `seconds`: kNResultOK (also when a later change went past it), or
    // kPasteboardNotOwner when the desktop could not take it. A desktop
    // that takes its clipboard as the board is written answers OK.
    virtual NResult clipboardTaken(uint64_t changeCount, double seconds)
    {
        (void)changeCount;
        (void)seconds;
        return NResult {};
    }
};

} // namespace vmac
