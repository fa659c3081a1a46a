#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NString.h"

class NArray;

// Posted by an injection that is asked for the secure attention sequence;
// every running protocol server passes it on to its peer.
#define kMSystemEventInjectionNotificationInjectSAS NSTR("kMSystemEventInjectionNotificationInjectSAS")

// A graphics-tablet point as the input channel fills it from its tablet
// message. Present-fields mask: bit 0 point x/y, bit 1 point z, bit 2
// pressure, bit 3 tilt x, bit 4 tilt y, bit 5 rotation, bit 6 tangential
// pressure, bit 8 vendor values. The reserved fields belong to the input
// channel; the injection does not read them.
struct NSystemEventTabletPoint {
    uint64_t reserved0 = 0;
    double x = 0;           // global display coordinates
    double y = 0;
    int64_t deviceID = 0;
    int32_t mask = 0;
    uint16_t reserved1 = 0;
    bool reserved2 = false;
    uint16_t buttons = 0;
    double tiltX = 0;
    double tiltY = 0;
    double pressure = 0;
    int16_t tangentialPressure = 0;
    double rotation = 0;
    int32_t pointX = 0;
    int32_t pointY = 0;
    int32_t pointZ = 0;
    int16_t vendor1 = 0;
    int16_t vendor2 = 0;
    int16_t vendor3 = 0;
};

// A tablet pointer entering or leaving proximity. Mask bit 8: the identity
// values (vendor id to vendor unique id) are given. Pointer kind 2 is an
// eraser, any other value a pen. Without a position (the viewer sent none)
// the pointer stays where it is.
struct NSystemEventTabletProximity {
    uint64_t reserved0 = 0;
    bool entering = false;
    int64_t deviceID = 0;
    int32_t mask = 0;
    int16_t pointerKind = 0;
    double x = 0;
    double y = 0;
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    int64_t reserved3 = 0;
    int64_t reserved4 = 0;
    uint16_t vendorID = 0;
    uint16_t tabletID = 0;
    uint16_t pointerID = 0;
    uint16_t systemTabletID = 0;
    uint16_t vendorPointerType = 0;
    uint32_t vendorPointerSerialNumber = 0;
    int64_t vendorUniqueID = 0;
    bool hasPosition = true;
};

// Keyboard and mouse injection: the remote side's input turned into events
// on this machine. Results are 0 on success and -1 on failure unless stated.
class MSystemEventInjection : public MObject {
    N_INTERFACE(MSystemEventInjection, MObject)
public:
    // Posts what changed since the last call: button presses and releases
    // (bit 0 left, bit 1 middle, bit 2 right, bits 3-7 further buttons),
    // else a move or a drag. `time` in seconds counts clicks.
    virtual NResult injectMouse(uint8_t buttons, bool waitAfter, double x, double y, double deltaX, double deltaY,
        double time) = 0;
    // One scroll event; the flag and the position are not used here.
    virtual NResult injectWheel(bool flag, double x, double y, double deltaX, double deltaY) = 0;
    // A key given as an X11 keysym; `reserved` is ignored (callers pass 0).
    virtual NResult injectKey(int32_t reserved, uint32_t keySym, bool down) = 0;
    // Types the whole text.
    virtual NResult injectText(NString* text) = 0;
    // The position of the last posted mouse event, (-1, -1) before the first.
    virtual NPoint lastMousePosition() = 0;
    // Releases every modifier key the injection holds down.
    virtual void releaseModifiers() = 0;
    // Releases every key and pointer button this injection pressed and has
    // not released, modifiers included, and forgets them: the viewer whose
    // input they were is gone.
    virtual void releaseHeldInput() = 0;
    virtual NResult injectTabletPoint(const NSystemEventTabletPoint* record) = 0;
    virtual NResult injectTabletProximity(const NSystemEventTabletProximity* record) = 0;
    // Whether the system lets this process inject at all; the input channel
    // reports it to the viewer.
    virtual bool hasInjectPermission() = 0;
};

// Named system shortcuts an injection can perform.
class MSystemEventShortcuts : public MObject {
    N_INTERFACE(MSystemEventShortcuts, MObject)
public:
    // A new array of the shortcut names (NString).
    virtual void copyShortcutNames(NSmartPtr<NArray>& out) = 0;
    // 0 when the shortcut was posted, -1 for a null or unknown name.
    virtual NResult performShortcut(NString* name) = 0;
};

// The abstract base of the injection implementations: one instance per
// remote session, made by the class factory from the first implementation
// registered under "NSystemEventInjection" (not a shared instance).
class NSystemEventInjection : public NObject, public MSystemEventInjection {
    N_CLASS(NSystemEventInjection, NObject, MSystemEventInjection)
public:
    ~NSystemEventInjection() override;
};
