#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"

namespace vmac {

// Event types, numbered like the system's.
enum : int32_t {
    kEventNull = 0,
    kEventLeftMouseDown = 1,
    kEventLeftMouseUp = 2,
    kEventRightMouseDown = 3,
    kEventRightMouseUp = 4,
    kEventMouseMoved = 5,
    kEventLeftMouseDragged = 6,
    kEventRightMouseDragged = 7,
    kEventKeyDown = 10,
    kEventKeyUp = 11,
    kEventFlagsChanged = 12,
    kEventScrollWheel = 22,
    kEventTabletPointer = 23,
    kEventTabletProximity = 24,
    kEventOtherMouseDown = 25,
    kEventOtherMouseUp = 26,
    kEventOtherMouseDragged = 27,
    // What an event tap's callback receives when the system switched the
    // tap off; the tap stays off until it is enabled again.
    kEventTapDisabledByTimeout = -2,
    kEventTapDisabledByUserInput = -1,
};

// Numbered fields of an event. Integer and double fields are kept apart, as
// the system keeps them; a field nobody set reads 0.
enum : int32_t {
    kEventFieldClickState = 1,
    kEventFieldButtonNumber = 3,
    kEventFieldDeltaX = 4,          // double
    kEventFieldDeltaY = 5,          // double
    kEventFieldSubtype = 7,
    kEventFieldScrollWheel1 = 11,
    kEventFieldScrollWheel2 = 12,
    kEventFieldTabletPointX = 15,
    kEventFieldTabletPointY = 16,
    kEventFieldTabletPointZ = 17,
    kEventFieldTabletButtons = 18,
    kEventFieldTabletPressure = 19,             // double
    kEventFieldTabletTiltX = 20,                // double
    kEventFieldTabletTiltY = 21,                // double
    kEventFieldTabletRotation = 22,             // double
    kEventFieldTabletTangentialPressure = 23,   // double
    kEventFieldTabletDeviceID = 24,
    kEventFieldTabletVendor1 = 25,
    kEventFieldTabletVendor2 = 26,
    kEventFieldTabletVendor3 = 27,
    kEventFieldProximityVendorID = 28,
    kEventFieldProximityTabletID = 29,
    kEventFieldProximityPointerID = 30,
    kEventFieldProximityDeviceID = 31,
    kEventFieldProximitySystemTabletID = 32,
    kEventFieldProximityVendorPointerType = 33,
    kEventFieldProximityVendorPointerSerialNumber = 34,
    kEventFieldProximityVendorUniqueID = 35,
    kEventFieldProximityCapabilityMask = 36,
    kEventFieldProximityPointerType = 37,
    kEventFieldProximityEnterProximity = 38,
    kEventFieldSourceUserData = 42,
};

// Mouse subtypes (field 7).
enum : int64_t {
    kEventSubtypeDefault = 0,
    kEventSubtypeTabletPoint = 1,
    kEventSubtypeTabletProximity = 2,
};

// Modifier flag masks of an event's flags word.
enum : uint64_t {
    kEventFlagAlphaShift = 0x10000,
    kEventFlagShift = 0x20000,
    kEventFlagControl = 0x40000,
    kEventFlagAlternate = 0x80000,
    kEventFlagCommand = 0x100000,
    kEventFlagNumericPad = 0x200000,
    kEventFlagSecondaryFn = 0x800000,
};

enum class ScrollUnit : uint8_t {
    Pixel = 0,
    Line = 1,
};

// How an event reached the machine: posted at the session tap, through
// the older posting calls the login window uses, or from the machine's own
// devices (a person at the Mac).
enum class EventRoute : uint8_t {
    SessionTap,
    LegacyMouse,
    LegacyKeyboard,
    Local,
};

// One input event as a record: its type, location (global points), flags,
// numbered fields, and for keyboard events the virtual key, the down state
// and the Unicode string the event types. The makers below set what the
// system's makers set; everything else starts at 0. Filled by one thread,
// then posted; a posted event is read only.
class Event : public NObject {
    N_CLASS_NAMED(Event, "vmac::Event", NObject)
public:
    static void create(NSmartPtr<Event>& out);
    // A mouse event of the type at the location; `button` is the button
    // number (field 3).
    static void createMouse(int32_t type, NPoint location, int32_t button, NSmartPtr<Event>& out);
    // A key-down (10) or key-up (11) event of the virtual key.
    static void createKeyboard(uint16_t keyCode, bool down, NSmartPtr<Event>& out);
    // A scroll-wheel event (22) of up to three wheels (wheel 1 vertical).
    static void createScrollWheel(ScrollUnit unit, uint32_t wheelCount, int32_t wheel1, int32_t wheel2,
        NSmartPtr<Event>& out);
    ~Event() override;

    int32_t type = kEventNull;
    NPoint location { 0, 0 };
    uint64_t flags = 0;
    uint16_t keyCode = 0;
    bool keyDown = false;
    std::u16string unicode;
    ScrollUnit scrollUnit = ScrollUnit::Pixel;
    uint32_t wheelCount = 0;
    EventRoute route = EventRoute::SessionTap;
    // The older calls: the character code of a keyboard event, the buttons
    // of a mouse event (bit i: the call's button i is down) and how many the
    // call named, and whether the call moves the cursor.
    uint16_t legacyCharacter = 0;
    uint32_t legacyButtons = 0;
    uint32_t legacyButtonCount = 0;
    bool legacyMovesCursor = false;
    // The source that posted it (a viewer's injection; 0: none named). A
    // key or button that several sources hold stays down until the last
    // of them lets go (EventSystem).
    uint64_t source = 0;
    // Set when the event is posted: its number in the machine's sequence.
    uint64_t sequence = 0;

    int64_t integerField(int32_t field) const;
    double doubleField(int32_t field) const;
    void setIntegerField(int32_t field, int64_t value) { m_integerFields[field] = value; }
    void setDoubleField(int32_t field, double value) { m_doubleFields[field] = value; }
    bool hasIntegerField(int32_t field) const { return m_integerFields.count(field) != 0; }
    bool hasDoubleField(int32_t field) const { return m_doubleFields.count(field) != 0; }
    const std::map<int32_t, int64_t>& integerFields() const { return m_integerFields; }
    const std::map<int32_t, double>& doubleFields() const { return m_doubleFields; }

    // One line of JSON (no line end) with everything above that is set.
    std::string jsonLine() const;

private:
    Event() = default;

    std::map<int32_t, int64_t> m_integerFields;
    std::map<int32_t, double> m_doubleFields;
};

} // namespace vmac
