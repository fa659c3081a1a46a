#pragma once

#include <cstdint>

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
// were asked for. The session facts (login window, double-click interval,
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
    void typeCharacter(NChar unit);
    void updateClickCount(int32_t downType, double x, double y, double time);
    void postMouseEvent(int32_t type, int32_t button, double x, double y, double deltaX, double deltaY);
    void post(vmac::Event* event);

    NMutexInlineRec m_mutex;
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
};
