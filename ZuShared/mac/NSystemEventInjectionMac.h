#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/mac/NSystemEventInjection.h"

namespace vmac {
class Event;
}

// The source user-data value (field 42) of every mouse, wheel and tablet
// event the injection posts, so that a local mouse tap can tell them from
// the user's own.
constexpr int64_t kNSystemEventInjectionMarker = 0xAABBCCDDEE;

// Injection over the machine's event system. In a normal session events are
// posted at the session tap; in the login window the older posting calls
// carry keys and the mouse. Key, text, modifier-release and shortcut events
// of a normal session are posted from the main thread, in the order they
// were asked for. The keys and pointer buttons the posted events press are
// tracked until their release, so that releaseHeldInput can let go of
// them when the viewer's input session ends. The session facts (login window, double-click interval,
// accessibility trust, the system version's Fn logic) are read once, at
// construction.
//
// injectMouse, injectWheel, injectKey, lastMousePosition and the main-thread
// steps hold the object's recursive mutex; injectMouse holds it while it
// posts (and during its optional 10 ms pause).
class NSystemEventInjectionMac : public NSystemEventInjection, public MSystemEventShortcuts {
    N_CLASS(NSystemEventInjectionMac, NSystemEventInjection, MSystemEventShortcuts)
public:
    NSystemEventInjectionMac();
    ~NSystemEventInjectionMac() override;

    NResult injectMouse(uint8_t buttons, bool waitAfter, double x, double y, double deltaX, double deltaY,
        double time) override;
    NResult injectWheel(bool flag, double x, double y, double deltaX, double deltaY) override;
    NResult injectKey(int32_t reserved, uint32_t keySym, bool down) override;
    NResult injectText(NString* text) override;
    NPoint lastMousePosition() override;
    void releaseModifiers() override;
    void releaseHeldInput() override;
    NResult injectTabletPoint(const NSystemEventTabletPoint* record) override;
    NResult injectTabletProximity(const NSystemEventTabletProximity* record) override;
    bool hasInjectPermission() override;

    void copyShortcutNames(NSmartPtr<NArray>& out) override;
    NResult performShortcut(NString* name) override;

    // The flags the held modifiers give (caps lock included).
    uint64_t modifierFlags();
    // The flags a key adds on its own events (numeric pad, secondary Fn).
    uint64_t keyFlags(int32_t keyCode);
    bool isLoginWindow() const { return m_loginWindow; }
    bool hasAlteredFnLogic() const { return m_alteredFnLogic; }

private:
    struct Modifiers {
        bool capsLock = false;
        bool leftShift = false;
        bool rightShift = false;
        bool leftControl = false;
        bool rightControl = false;
        bool leftOption = false;
        bool rightOption = false;
        bool leftCommand = false;
        bool rightCommand = false;
        bool function = false;
    };

    void trackModifier(int32_t keyCode, bool down);
    void postKeyStep(int32_t keyCode, bool down);
    void postTextStep(NString* text);
    void releaseModifiersStep();
    void releaseHeldKeysStep();
    // Notes what a posted event presses or releases.
    void track(const vmac::Event* event);
    void typeCharacter(NChar unit);
    void updateClickCount(int32_t downType, double x, double y, double time);
    void postMouseEvent(int32_t type, int32_t button, double x, double y, double deltaX, double deltaY);
    void post(vmac::Event* event);

    NMutexInlineRec m_mutex;
    // The machine's name for this injection (Event::source): a key or
    // button another injection holds too stays down until both let go.
    uint64_t m_source = 0;
    bool m_loginWindow = false;
    bool m_alteredFnLogic = false;
    bool m_injectPermission = true;
    double m_doubleClickInterval = 0.5;
    Modifiers m_modifiers;
    uint8_t m_buttons = 0;
    int32_t m_lastType = 0;
    NPoint m_lastPosition { -1.0, -1.0 };
    int32_t m_lastButton = 0;
    int32_t m_lastButtonEventType = 0;
    double m_lastPressTime = 0;
    NPoint m_lastPressPosition { -1000.0, -1000.0 };
    int32_t m_clickCounter = 0;

    // A pointer button an event posted here pressed: the type and button
    // number of the event that releases it.
    struct HeldButton {
        int32_t upType = 0;
        int32_t number = 0;
    };
    // Held by events posted at the session tap: keys by virtual key, in the
    // order pressed, and buttons; where the pointer was put last.
    std::vector<uint16_t> m_heldKeys;
    std::vector<HeldButton> m_heldButtons;
    NPoint m_pointer { 0, 0 };
    // Held through the login window's calls: keys (virtual key, character
    // posted) and the call's button mask, at its last position.
    std::vector<std::pair<uint16_t, uint16_t>> m_heldLegacyKeys;
    uint32_t m_legacyButtons = 0;
    NPoint m_legacyPosition { 0, 0 };
};
