#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "platform/events/Event.h"
#include "platform/events/EventTap.h"
#include "platform/machine/Machine.h"

namespace vmac {

// Errors of the older posting calls, numbered like the system's.
enum : int32_t {
    kEventErrorNone = 0,
    kEventErrorIllegalArgument = 1001,
};

// The event system: input events posted at the session tap (or, in the login
// window, through the older posting calls) reach the machine here. Every
// posted event is numbered and kept in a bounded log that tests read, and,
// when the scenario names a file, appended to it as one JSON line
// (Event::jsonLine) so that a process other than the host sees what its input
// became. The machine applies each event: the pointer's location, the pressed
// buttons, the held keys, caps lock, and the text a US keyboard types (key
// downs, and keyboard events that carry a Unicode string), which the scene's
// focused window echoes.
//
// With a real desktop installed (Machine::setDesktop) every event posted here
// is also played on the desktop's own input, in the order posted; the
// person's own pointer moves come back as local moves.
//
// Several sources share the one keyboard and pointer (Event::source: each
// viewer's injection). A key or button is held by every source that pressed
// it and has not let go, and stays down until the last of them lets go: a
// release while another source still holds it is not posted (neither
// logged, applied, offered to taps nor played), so that one viewer's
// leaving does not let go of what another holds. The older mouse call's
// buttons are those of every source's last call together. Presses, and
// releases of what nobody holds, go on as they come.
//
// The facts the host's behaviour hangs on come from the scenario only,
// never from the real user id (tests may run as root).
//
// Event taps see the events of their mask that are posted or come from the
// machine's own devices (postLocalMouseMove), on the main thread. The system
// switches a tap off (the callback hears kEventTapDisabledByTimeout or
// ...ByUserInput) when the scenario says so or a test asks; it stays off
// until it is enabled again.
//
// Section "events":
//   { "loginWindow": bool (false), "accessibilityTrusted": bool (true),
//     "doubleClickInterval": seconds (0.5), "logFile": path,
//     "logCapacity": events kept in the log (4096),
//     "tapSwitchOffAfter": events a tap sees before the system switches it
//       off (0: never), "tapSwitchOffReason": "timeout" or "userInput" }
//
// Fault points: "events.legacyMouse", "events.legacyKeyboard" (the older
// posting calls answer the armed code instead of posting), "events.tapCreate"
// (no tap can be made), "events.tapSource" (a tap cannot join the run loop).
//
// Any thread may post and read; one mutex guards the state.
class EventSystem : public Service {
    N_CLASS_NAMED(EventSystem, "vmac::EventSystem", Service)
public:
    static constexpr char kSectionName[] = "events";
    static constexpr int64_t kDefaultLogCapacity = 4096;
    // The typed text keeps this many UTF-16 units, the newest.
    static constexpr size_t kTypedTextLimit = 65536;

    EventSystem();
    ~EventSystem() override;

    static void current(NSmartPtr<EventSystem>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // Facts of the session the host runs in.
    bool isLoginWindow() const { return m_loginWindow; }
    bool isAccessibilityTrusted() const { return m_accessibilityTrusted.load(); }
    // The person trusts the process (or takes it back) in the system's
    // settings; vmac::Permissions changes it.
    void setAccessibilityTrusted(bool trusted) { m_accessibilityTrusted.store(trusted); }
    double doubleClickInterval() const { return m_doubleClickInterval; }

    // Posts at the session tap. The event is numbered; the caller may drop
    // its reference afterwards and must not change it.
    void post(Event* event);
    // The older calls: a mouse event at `point` with `buttonCount` buttons
    // (bit i of `buttonsDown`: the call's button i, left, right, middle,
    // then the rest), and a keyboard event. 0, kEventErrorIllegalArgument
    // for more than 32 buttons, or the armed fault code; nothing is posted
    // on an error.
    int32_t postLegacyMouse(NPoint point, bool moveCursor, uint32_t buttonCount, uint32_t buttonsDown,
        uint64_t source = 0);
    int32_t postLegacyKeyboard(uint16_t character, uint16_t keyCode, bool down, uint64_t source = 0);
    // The source goes: what it still holds no longer keeps a key or a
    // button down for the others (nothing is posted).
    void forgetSource(uint64_t source);

    // A person at the Mac moves the mouse: a mouse-moved event without the
    // injection's marker, from the machine's own devices.
    void postLocalMouseMove(NPoint location);

    // A new tap, or null (fault "events.tapCreate", a null callback, or an
    // empty mask). The event system keeps it listed until it is invalidated.
    void createTap(EventTapLocation location, EventTapPlacement placement, EventTapOptions options, uint64_t mask,
        EventTapCallback callback, void* userInfo, NSmartPtr<EventTap>& out);
    // The valid taps, oldest first.
    void copyTaps(std::vector<NSmartPtr<EventTap>>& out);
    // Switches every enabled tap off as the system does, with
    // kEventTapDisabledByTimeout or kEventTapDisabledByUserInput.
    void switchTapsOffForTesting(int32_t reason);

    // The log, oldest first (at most the capacity; older events are gone).
    void copyEventLog(std::vector<NSmartPtr<Event>>& out);
    void clearEventLog();
    // Events posted since the machine was loaded.
    uint64_t postedCount();

    // What the machine made of the events.
    NPoint pointerLocation();
    // Bit n: button number n is down (0 left, 1 right, 2 middle, ...).
    uint32_t pressedButtons();
    bool isKeyDown(uint16_t keyCode);
    std::vector<uint16_t> heldKeys();
    bool isCapsLockOn();
    std::u16string typedText();
    std::string typedTextUTF8();
    void clearTypedText();

private:
    // Counts the event's press or release for its source; false for a
    // release that another source's hold keeps from being posted.
    bool countHolds(Event* event);
    void postLocked(Event* event);
    void playOnDesktop(Event* event);
    void offerToTaps(Event* event);
    void apply(Event* event);
    void applyMouse(Event* event);
    void applyKey(Event* event);
    void type(const std::u16string& units);
    void appendToFile(const std::string& line);

    NMutexInlineRec m_mutex;
    bool m_loginWindow = false;
    std::atomic<bool> m_accessibilityTrusted { true };
    double m_doubleClickInterval = 0.5;
    std::string m_logFile;
    int m_logDescriptor = -1;
    bool m_logFileFailed = false;
    size_t m_logCapacity = size_t(kDefaultLogCapacity);
    std::deque<NSmartPtr<Event>> m_log;
    uint64_t m_posted = 0;

    NPoint m_pointer { 0, 0 };
    uint32_t m_buttons = 0;
    std::set<uint16_t> m_heldKeys;
    // The sources that hold each key (its key code) and each button
    // (kHeldButton plus its number), and the older mouse call's buttons by
    // source.
    static constexpr uint32_t kHeldButton = 0x10000;
    std::map<uint32_t, std::set<uint64_t>> m_holders;
    std::map<uint64_t, uint32_t> m_legacyButtonsBySource;
    bool m_capsLock = false;
    std::u16string m_typed;

    std::vector<NSmartPtr<EventTap>> m_taps;
    uint64_t m_tapSwitchOffAfter = 0;
    int32_t m_tapSwitchOffReason = kEventTapDisabledByTimeout;
};

} // namespace vmac
