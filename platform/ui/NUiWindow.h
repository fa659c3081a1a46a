#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/thread/NSelector.h"
#include "platform/ui/NUiControlSet.h"
#include "platform/ui/NUiGeometry.h"

class NMutableDictionary;
class NString;
class NUiButton;
class NUiControl;
class NUiWindow;
class NWeakReference;

// Window style bits.
constexpr uint32_t kNUiWindowTitled = 1u << 0;
constexpr uint32_t kNUiWindowClosable = 1u << 1;
constexpr uint32_t kNUiWindowMiniaturizable = 1u << 2;
constexpr uint32_t kNUiWindowResizable = 1u << 3;

// Window levels.
constexpr int32_t kNUiWindowLevelNormal = 0;
constexpr int32_t kNUiWindowLevelFloating = 3;
constexpr int32_t kNUiWindowLevelModalPanel = 8;

// Asked before the window closes, with the object that asked for the close
// (null when the program closes it); false keeps the window open.
using NUiShouldClose = NSelectorBase<bool(NUiWindow*, NObject*)>;
// Told that the window is closing.
using NUiWillClose = NSelectorBase<void(NUiWindow*)>;
// Told that a sheet ended, with its return code.
using NUiSheetCompletion = NSelectorBase<void(NUiWindow*, int64_t)>;

// A window of the headless user interface: identified by the name of the
// window description or class that made it ("MainWindow",
// "QVAConnectionsInformer", ...), holding controls by outlet name. Shown
// windows are listed by the application (NUiApplication) until closed; one
// shown window at a time is key. A window may carry one sheet (a window
// attached to it until the sheet ends with a return code).
//
// The controller is held weakly: a window outlives a destroyed controller
// without reaching it. Main thread only.
class NUiWindow : public NObject {
    N_CLASS(NUiWindow, NObject)
public:
    static void create(NString* identifier, NSmartPtr<NUiWindow>& out);
    ~NUiWindow() override;

    NString* identifier() const { return m_identifier.get(); }
    void title(NSmartPtr<NString>& out);
    void setTitle(NString* title);
    NUiRect frame() const { return m_frame; }
    void setFrame(const NUiRect& frame) { m_frame = frame; }
    // Places the window at the middle of the screen's visible frame.
    void center();
    uint32_t styleMask() const { return m_styleMask; }
    void setStyleMask(uint32_t mask) { m_styleMask = mask; }
    int32_t level() const { return m_level; }
    void setLevel(int32_t level) { m_level = level; }
    // How the window takes part in desktop spaces and full-screen windows
    // (the desktop's collection-behaviour bits, kept as given).
    uint32_t collectionBehavior() const { return m_collectionBehavior; }
    void setCollectionBehavior(uint32_t behavior) { m_collectionBehavior = behavior; }

    // The window's number among the windows of its identifier, given the
    // first time it shows (1 for the first) and never given to another
    // window, also once this one has closed; 0 before it has shown.
    uint64_t ordinal() const { return m_ordinal; }
    // The window asks the person a question that someone else may raise
    // (a viewer asking for approval): a renderer never moves the person's
    // attention to it on its own, and takes no answer for it until it has
    // been in front of the person for a moment.
    bool asksConsent() const { return m_asksConsent; }
    void setAsksConsent(bool asksConsent) { m_asksConsent = asksConsent; }

    bool isVisible() const { return m_visible; }
    bool isKey() const { return m_key; }
    bool isMiniaturized() const { return m_miniaturized; }
    bool isClosed() const { return m_closed; }

    // The controller, retained for the caller, or null once destroyed.
    void controller(NSmartPtr<NObject>& out);
    void setController(NObject* controller);

    // Controls by outlet name; one added under a name already used replaces
    // the earlier control.
    void addControl(NUiControl* control) { m_controls.add(control); }
    bool removeControl(NString* identifier) { return m_controls.remove(identifier); }
    void control(NString* identifier, NSmartPtr<NUiControl>& out) { m_controls.find(identifier, out); }
    uint64_t controlCount() const { return m_controls.count(); }
    NUiControl* controlAt(uint64_t index) const { return m_controls.at(index); }

    // The button Escape presses, as the desktop's dialogs have it: the
    // shown push button titled "Cancel", or null.
    void cancelButton(NSmartPtr<NUiButton>& out);

    // Radio buttons of one group (null: the default group) act together.
    void turnOffOtherRadios(NUiButton* selected);
    // The tag of the group's button that is on, or -1.
    int64_t selectedRadioTag(NString* group);
    // Turns on the group's button with the tag (others off); false when none.
    bool selectRadioWithTag(NString* group, int64_t tag);

    // Shows the window (again) and makes it the key window; a closed window
    // opens again.
    void makeKeyAndOrderFront();
    // Shows it without making it key.
    void orderFront();
    // Hides it; it stays the application's until closed.
    void orderOut();
    // Only a window with the miniaturizable style goes to the dock; false
    // otherwise.
    bool miniaturize();
    void deminiaturize();

    void setShouldClose(NSmartPtr<NUiShouldClose> callback) { m_shouldClose = std::move(callback); }
    // Weak entries (addWeak) need no removal before their target goes.
    NSelectorList<void(NUiWindow*)>& willCloseList() { return m_willClose; }

    // The user's or a program's close request: a window without the closable
    // style refuses a user's close (a sender); then the should-close callback
    // decides. Answers whether the window closed.
    bool performClose(NObject* sender);
    // Closes at once: ends a sheet it carries (code 0 to its completion),
    // tells the will-close list, hides the window and leaves the application.
    void close();

    // Attaches a sheet; false while one is attached already.
    bool beginSheet(NUiWindow* sheet, NSmartPtr<NUiSheetCompletion> completion);
    // Ends the attached sheet: it is hidden and detached, then the completion
    // runs with the code. False when `sheet` is not attached here.
    bool endSheet(NUiWindow* sheet, int64_t code);
    void attachedSheet(NSmartPtr<NUiWindow>& out) { out = m_attachedSheet; }
    // The window this one is a sheet of (not retained), or null.
    NUiWindow* sheetParent() const { return m_sheetParent; }

    // Every field and control: "id", "ordinal", "title", "visible", "key",
    // "miniaturized", "level", "styleMask", "collectionBehavior", "frame" ([x, y, width, height]),
    // "sheetParent", "attachedSheet", "controls".
    void snapshot(NMutableDictionary* out);

private:
    explicit NUiWindow(NString* identifier);
    void show(bool makeKey);

    NSmartPtr<NString> m_identifier;
    NSmartPtr<NString> m_title;
    NUiRect m_frame { 0, 0, 480, 270 };
    uint32_t m_styleMask = kNUiWindowTitled | kNUiWindowClosable | kNUiWindowMiniaturizable;
    int32_t m_level = kNUiWindowLevelNormal;
    uint32_t m_collectionBehavior = 0;
    bool m_visible = false;
    bool m_key = false;
    bool m_miniaturized = false;
    bool m_closed = false;
    bool m_asksConsent = false;
    uint64_t m_ordinal = 0;
    NSmartPtr<NWeakReference> m_controller;
    NUiControlSet m_controls;
    NSmartPtr<NUiShouldClose> m_shouldClose;
    NSelectorList<void(NUiWindow*)> m_willClose;
    NSmartPtr<NUiWindow> m_attachedSheet;
    NSmartPtr<NUiSheetCompletion> m_sheetCompletion;
    NUiWindow* m_sheetParent = nullptr;

    friend class NUiApplication;
    void setKey(bool key) { m_key = key; }
    void setOrdinal(uint64_t ordinal) { m_ordinal = ordinal; }
};
