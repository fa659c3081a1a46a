#include "ZuShared/mac/NSystemEventInjectionMac.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/mac/QVKeyMap.h"
#include "platform/device/DeviceFacts.h"
#include "platform/events/Event.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/Machine.h"

#define kModule "NSysEvtInjectMac"

N_REGISTER_CLASS(NSystemEventInjectionMac, NSystemEventInjection, 1);

NSystemEventInjection::~NSystemEventInjection() = default;

namespace {

constexpr char kMinimizeShortcut[] = "minimize";
constexpr int32_t kKeyCommand = 55;
constexpr int32_t kKeyM = 46;

bool isKeyInList(int32_t keyCode, std::initializer_list<int32_t> list)
{
    for (int32_t entry : list) {
        if (entry == keyCode)
            return true;
    }
    return false;
}

bool isInFnSetClassic(int32_t k)
{
    return isKeyInList(k, { 64, 71, 79, 80, 90, 96, 97, 98, 99, 100, 101, 103, 105, 106, 107, 109, 111, 113, 116, 117,
                              118, 120, 121, 122, 123, 124, 125, 126 });
}

bool isNumericPadKey(int32_t k)
{
    return isKeyInList(k, { 65, 67, 69, 71, 75, 76, 78, 91, 92, 123, 124, 125, 126 }) || (k >= 81 && k <= 89);
}

// Rounds to the closest integer, halves away from zero, within int32.
int32_t roundWheelDelta(double value)
{
    if (std::isnan(value))
        return 0;
    double rounded = std::trunc(value + (value < 0 ? -0.49999999999999994 : 0.49999999999999994));
    if (rounded > 2147483647.0)
        return INT32_MAX;
    if (rounded < -2147483648.0)
        return INT32_MIN;
    return int32_t(rounded);
}

void markInjected(vmac::Event* event)
{
    event->setIntegerField(vmac::kEventFieldSourceUserData, kNSystemEventInjectionMarker);
}

// Shift, Command, Option, Control, Caps Lock and Function: let go of after
// the other keys, so that a key released with them held means what it
// meant when it was pressed.
bool isModifierKey(uint16_t keyCode)
{
    return keyCode >= 54 && keyCode <= 63;
}

} // namespace

NSystemEventInjectionMac::NSystemEventInjectionMac()
{
    static std::atomic<uint64_t> s_lastSource { 0 };
    m_source = ++s_lastSource;
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    m_loginWindow = events && events->isLoginWindow();
    NLog(kModule, this, kNLogLevelInfo, "isLoginwindow: %d.", m_loginWindow ? 1 : 0);
    m_doubleClickInterval = events ? events->doubleClickInterval() : 0.5;
    NLog(kModule, this, kNLogLevelDebug, "doubleclick threshold: %.3f sec.", m_doubleClickInterval);

    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    NSmartPtr<vmac::DeviceFacts> facts;
    vmac::Machine::service(facts);
    if (facts)
        facts->osVersion(&major, &minor, &patch);
    if (major >= 12) {
        m_alteredFnLogic = true;
        NLog(kModule, this, kNLogLevelDebug, "altering Fn flag logic.");
    }
    m_injectPermission = true;
    if (major > 10 || (major == 10 && minor >= 14)) {
        m_injectPermission = !events || events->isAccessibilityTrusted();
        NLog(kModule, this, kNLogLevelInfo, "inject permission: %d.", m_injectPermission ? 1 : 0);
    }
}

NSystemEventInjectionMac::~NSystemEventInjectionMac()
{
    // What it still holds keeps nothing down for the other viewers' sake.
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    if (events)
        events->forgetSource(m_source);
}

void NSystemEventInjectionMac::post(vmac::Event* event)
{
    event->source = m_source;
    track(event);
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    if (events)
        events->post(event);
}

uint64_t NSystemEventInjectionMac::modifierFlags()
{
    NMutexLocker locker(m_mutex);
    const Modifiers& m = m_modifiers;
    uint64_t flags = 0;
    flags |= m.capsLock ? 0x10000 : 0;
    flags |= m.leftShift ? 0x20002 : 0;
    flags |= m.rightShift ? 0x20004 : 0;
    flags |= m.leftControl ? 0x40001 : 0;
    flags |= m.rightControl ? 0x42000 : 0;
    flags |= m.leftOption ? 0x80020 : 0;
    flags |= m.rightOption ? 0x80040 : 0;
    flags |= m.leftCommand ? 0x100008 : 0;
    flags |= m.rightCommand ? 0x100010 : 0;
    flags |= m.function ? 0x800000 : 0;
    return flags;
}

uint64_t NSystemEventInjectionMac::keyFlags(int32_t k)
{
    if (k == 130 || k == 144 || k == 145 || k == 160)
        return vmac::kEventFlagSecondaryFn;
    if (k < 64 || k > 127)
        return 0;
    uint64_t flags = isNumericPadKey(k) ? uint64_t(vmac::kEventFlagNumericPad) : 0;
    if (k == 115 || k == 119) {
        NLog(kModule, this, kNLogLevelDebug, "clearing Fn flag.");
        return flags;
    }
    bool fn = m_alteredFnLogic ? (k >= 123 && k <= 126) : isInFnSetClassic(k);
    return fn ? flags | uint64_t(vmac::kEventFlagSecondaryFn) : flags;
}

void NSystemEventInjectionMac::trackModifier(int32_t keyCode, bool down)
{
    NMutexLocker locker(m_mutex);
    Modifiers& m = m_modifiers;
    switch (keyCode) {
    case 56:
        m.leftShift = down;
        break;
    case 60:
        m.rightShift = down;
        break;
    case 59:
        m.leftControl = down;
        break;
    case 62:
        m.rightControl = down;
        break;
    case 58:
        m.leftOption = down;
        break;
    case 61:
        m.rightOption = down;
        break;
    case 55:
        m.leftCommand = down;
        break;
    case 54:
        m.rightCommand = down;
        break;
    case 63:
        m.function = down;
        break;
    case 57:
        if (!down) {
            NLog(kModule, this, kNLogLevelDebug, "toggling CapsLock state.");
            m.capsLock = !m.capsLock;
        }
        break;
    default:
        break;
    }
}

NResult NSystemEventInjectionMac::injectKey(int32_t reserved, uint32_t keySym, bool down)
{
    (void)reserved;
    NMutexLocker locker(m_mutex);
    uint32_t low = keySym & 0xFFFF;
    int32_t keyCode = -1;
    if (QVKeyMap::keyCodeForKeySym(low, &keyCode).failed()) {
        NLog(kModule, this, kNLogLevelInfo, "keySym conversion failed.");
        return NResult { kNResultFail };
    }
    if (m_loginWindow) {
        trackModifier(keyCode, down);
        NSmartPtr<vmac::EventSystem> events;
        vmac::EventSystem::current(events);
        int32_t error = events ? events->postLegacyKeyboard(uint16_t(low), uint16_t(keyCode), down, m_source) : -1;
        if (error != 0) {
            NLog(kModule, this, kNLogLevelDebug, "CGPostKeyboardEvent error: %d.", error);
            return NResult { kNResultFail };
        }
        auto held = std::find_if(m_heldLegacyKeys.begin(), m_heldLegacyKeys.end(),
            [&](const std::pair<uint16_t, uint16_t>& key) { return key.first == uint16_t(keyCode); });
        if (down && held == m_heldLegacyKeys.end())
            m_heldLegacyKeys.emplace_back(uint16_t(keyCode), uint16_t(low));
        else if (!down && held != m_heldLegacyKeys.end())
            m_heldLegacyKeys.erase(held);
        return NResult {};
    }
    NPerformOnMainThread(NSelectorWithTarget::create(this, &NSystemEventInjectionMac::postKeyStep, keyCode, down),
        false);
    return NResult {};
}

void NSystemEventInjectionMac::postKeyStep(int32_t keyCode, bool down)
{
    NMutexLocker locker(m_mutex);
    trackModifier(keyCode, down);
    NSmartPtr<vmac::Event> event;
    vmac::Event::createKeyboard(uint16_t(keyCode), down, event);
    event->flags = modifierFlags() | keyFlags(keyCode);
    post(event.get());
}

NResult NSystemEventInjectionMac::injectText(NString* text)
{
    // An empty text types nothing (an event with an empty string would type
    // the key it names instead).
    if (!text || text->length() == 0)
        return NResult {};
    if (m_loginWindow) {
        for (uint64_t i = 0; i < text->length(); ++i)
            typeCharacter(text->characterAtIndex(i));
        return NResult {};
    }
    NPerformOnMainThread(
        NSelectorWithTarget::create(this, &NSystemEventInjectionMac::postTextStep, NSmartPtr<NString>(text)), false);
    return NResult {};
}

void NSystemEventInjectionMac::postTextStep(NString* text)
{
    NSmartPtr<vmac::Event> event;
    vmac::Event::createKeyboard(0, true, event);
    event->unicode.reserve(size_t(text->length()));
    for (uint64_t i = 0; i < text->length(); ++i)
        event->unicode.push_back(char16_t(text->characterAtIndex(i)));
    post(event.get());
}

void NSystemEventInjectionMac::typeCharacter(NChar unit)
{
    if (unit == 0x2019)
        unit = 0x27;
    else if (unit == 0x201D)
        unit = 0x22;
    uint16_t keys[2];
    int32_t count = QVKeyMap::keysForCharacter(unit, keys);
    if (count == 0)
        return;
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    if (!events)
        return;
    for (int32_t i = 0; i < count; ++i) {
        int32_t error = events->postLegacyKeyboard(0, keys[i], true, m_source);
        if (error != 0)
            NLog(kModule, this, kNLogLevelDebug, "injectChar: CGPostKeyboardEvent error: %d.", error);
    }
    for (int32_t i = count; i-- > 0;) {
        int32_t error = events->postLegacyKeyboard(0, keys[i], false, m_source);
        if (error != 0)
            NLog(kModule, this, kNLogLevelDebug, "injectChar: CGPostKeyboardEvent error: %d.", error);
    }
}

void NSystemEventInjectionMac::releaseModifiers()
{
    NPerformOnMainThread(NSelectorWithTarget::create(this, &NSystemEventInjectionMac::releaseModifiersStep), false);
}

void NSystemEventInjectionMac::releaseModifiersStep()
{
    NMutexLocker locker(m_mutex);
    const Modifiers& m = m_modifiers;
    const std::pair<int32_t, bool> order[] = {
        { 56, m.leftShift },
        { 60, m.rightShift },
        { 59, m.leftControl },
        { 62, m.rightControl },
        { 58, m.leftOption },
        { 61, m.rightOption },
        { 55, m.leftCommand },
        { 54, m.rightCommand },
    };
    for (const auto& [keyCode, held] : order) {
        if (!held)
            continue;
        NSmartPtr<vmac::Event> event;
        vmac::Event::createKeyboard(uint16_t(keyCode), false, event);
        post(event.get());
    }
}

void NSystemEventInjectionMac::track(const vmac::Event* event)
{
    NMutexLocker locker(m_mutex);
    if (event->type == vmac::kEventKeyDown || event->type == vmac::kEventKeyUp) {
        // A text types its characters whole: it holds no key.
        if (!event->unicode.empty())
            return;
        auto held = std::find(m_heldKeys.begin(), m_heldKeys.end(), event->keyCode);
        if (event->type == vmac::kEventKeyDown && held == m_heldKeys.end())
            m_heldKeys.push_back(event->keyCode);
        else if (event->type == vmac::kEventKeyUp && held != m_heldKeys.end())
            m_heldKeys.erase(held);
        return;
    }
    int32_t upType = 0;
    bool down = false;
    switch (event->type) {
    case vmac::kEventLeftMouseDown:
    case vmac::kEventRightMouseDown:
    case vmac::kEventOtherMouseDown:
        upType = event->type + 1;
        down = true;
        break;
    case vmac::kEventLeftMouseUp:
    case vmac::kEventRightMouseUp:
    case vmac::kEventOtherMouseUp:
        upType = event->type;
        break;
    case vmac::kEventMouseMoved:
    case vmac::kEventLeftMouseDragged:
    case vmac::kEventRightMouseDragged:
    case vmac::kEventOtherMouseDragged:
        m_pointer = event->location;
        return;
    default:
        return;
    }
    m_pointer = event->location;
    auto number = int32_t(event->integerField(vmac::kEventFieldButtonNumber));
    auto held = std::find_if(m_heldButtons.begin(), m_heldButtons.end(),
        [&](const HeldButton& button) { return button.upType == upType && button.number == number; });
    if (down && held == m_heldButtons.end())
        m_heldButtons.push_back(HeldButton { upType, number });
    else if (!down && held != m_heldButtons.end())
        m_heldButtons.erase(held);
}

void NSystemEventInjectionMac::releaseHeldInput()
{
    NMutexLocker locker(m_mutex);
    NSmartPtr<vmac::EventSystem> events;
    vmac::EventSystem::current(events);
    if (events && !m_heldLegacyKeys.empty()) {
        for (auto held = m_heldLegacyKeys.rbegin(); held != m_heldLegacyKeys.rend(); ++held) {
            int32_t error = events->postLegacyKeyboard(held->second, held->first, false, m_source);
            if (error != 0)
                NLog(kModule, this, kNLogLevelDebug, "CGPostKeyboardEvent error: %d.", error);
        }
    }
    m_heldLegacyKeys.clear();
    if (events && m_legacyButtons) {
        int32_t error = events->postLegacyMouse(m_legacyPosition, false, 8, 0, m_source);
        if (error != 0)
            NLog(kModule, this, kNLogLevelWarn, "CGPostMouseEvent() error %d.", error);
    }
    m_legacyButtons = 0;
    // Buttons go at once, as presses come: a press the same viewer makes
    // afterwards (through a channel opened again) is not let go of here.
    std::vector<HeldButton> buttons = m_heldButtons;
    for (const HeldButton& button : buttons) {
        NSmartPtr<vmac::Event> event;
        vmac::Event::createMouse(button.upType, m_pointer, button.number, event);
        event->setIntegerField(vmac::kEventFieldClickState, int64_t(m_clickCounter) + 1);
        event->flags = modifierFlags();
        markInjected(event.get());
        post(event.get());
        m_lastType = button.upType;
        m_lastPosition = m_pointer;
        m_lastButton = button.number;
    }
    m_buttons = 0;
    // Keys are posted from the main thread: their releases follow the
    // presses asked for before, and come before those asked for after.
    NPerformOnMainThread(NSelectorWithTarget::create(this, &NSystemEventInjectionMac::releaseHeldKeysStep), false);
}

void NSystemEventInjectionMac::releaseHeldKeysStep()
{
    std::vector<uint16_t> keys;
    {
        NMutexLocker locker(m_mutex);
        keys = m_heldKeys;
    }
    std::stable_partition(keys.begin(), keys.end(), [](uint16_t key) { return !isModifierKey(key); });
    for (uint16_t key : keys)
        postKeyStep(key, false);
}

NResult NSystemEventInjectionMac::injectMouse(uint8_t buttons, bool waitAfter, double x, double y, double deltaX,
    double deltaY, double time)
{
    NMutexLocker locker(m_mutex);
    if (m_loginWindow) {
        // The older call numbers its buttons left, right, middle.
        uint32_t down = (buttons & 0x01) | ((buttons >> 1) & 0x02) | ((buttons << 1) & 0x04) | (buttons & 0xF8);
        NSmartPtr<vmac::EventSystem> events;
        vmac::EventSystem::current(events);
        int32_t error = events ? events->postLegacyMouse(NPoint { x, y }, true, 8, down, m_source) : -1;
        if (error != 0) {
            NLog(kModule, this, kNLogLevelWarn, "CGPostMouseEvent() error %d.", error);
            return NResult { kNResultFail };
        }
        m_legacyButtons = down;
        m_legacyPosition = NPoint { x, y };
        return NResult {};
    }
    uint8_t changed = uint8_t(buttons ^ m_buttons);
    if (changed) {
        for (int32_t i = 0; i < 8; ++i) {
            if (!(changed & (1 << i)))
                continue;
            int32_t downType = vmac::kEventOtherMouseDown;
            int32_t upType = vmac::kEventOtherMouseUp;
            int32_t number = i == 1 ? 2 : i;
            if (i == 0 || i == 2) {
                downType = i == 0 ? vmac::kEventLeftMouseDown : vmac::kEventRightMouseDown;
                upType = i == 0 ? vmac::kEventLeftMouseUp : vmac::kEventRightMouseUp;
                number = 0;
            }
            if (buttons & (1 << i)) {
                updateClickCount(downType, x, y, time);
                postMouseEvent(downType, number, x, y, deltaX, deltaY);
            } else {
                postMouseEvent(upType, number, x, y, deltaX, deltaY);
            }
        }
    } else if (buttons == 0) {
        postMouseEvent(vmac::kEventMouseMoved, 0, x, y, deltaX, deltaY);
    } else if (buttons & 0x01) {
        postMouseEvent(vmac::kEventLeftMouseDragged, 0, x, y, deltaX, deltaY);
    } else if (buttons & 0x02) {
        postMouseEvent(vmac::kEventOtherMouseDragged, 2, x, y, deltaX, deltaY);
    } else if (buttons & 0x04) {
        postMouseEvent(vmac::kEventRightMouseDragged, 0, x, y, deltaX, deltaY);
    } else {
        int32_t lowest = 3;
        while (!(buttons & (1 << lowest)))
            ++lowest;
        postMouseEvent(vmac::kEventOtherMouseDragged, lowest, x, y, deltaX, deltaY);
    }
    m_buttons = buttons;
    if (waitAfter)
        usleep(10000);
    return NResult {};
}

void NSystemEventInjectionMac::updateClickCount(int32_t downType, double x, double y, double time)
{
    if (time - m_lastPressTime > m_doubleClickInterval) {
        m_clickCounter = 0;
    } else {
        float dx = std::fabs(float(x) - float(m_lastPressPosition.x));
        float dy = std::fabs(float(y) - float(m_lastPressPosition.y));
        if (dx <= 3.0f && dy <= 3.0f && downType == m_lastButtonEventType)
            ++m_clickCounter;
        else
            m_clickCounter = 0;
    }
    m_lastButtonEventType = downType;
    m_lastPressPosition = NPoint { x, y };
    m_lastPressTime = time;
}

void NSystemEventInjectionMac::postMouseEvent(int32_t type, int32_t button, double x, double y, double deltaX,
    double deltaY)
{
    if (type == m_lastType && x == m_lastPosition.x && y == m_lastPosition.y && button == m_lastButton)
        return;
    NSmartPtr<vmac::Event> event;
    vmac::Event::createMouse(type, NPoint { x, y }, button, event);
    if (deltaX != 0 || deltaY != 0) {
        event->setDoubleField(vmac::kEventFieldDeltaX, deltaX);
        event->setDoubleField(vmac::kEventFieldDeltaY, deltaY);
    }
    event->setIntegerField(vmac::kEventFieldClickState, int64_t(m_clickCounter) + 1);
    event->flags = modifierFlags();
    markInjected(event.get());
    post(event.get());
    NMutexLocker locker(m_mutex);
    m_lastType = type;
    m_lastPosition = NPoint { x, y };
    m_lastButton = button;
}

NResult NSystemEventInjectionMac::injectWheel(bool flag, double x, double y, double deltaX, double deltaY)
{
    (void)flag;
    (void)x;
    (void)y;
    NMutexLocker locker(m_mutex);
    NSmartPtr<vmac::Event> event;
    vmac::Event::createScrollWheel(vmac::ScrollUnit::Pixel, 2, roundWheelDelta(deltaY), roundWheelDelta(deltaX),
        event);
    markInjected(event.get());
    post(event.get());
    return NResult {};
}

NPoint NSystemEventInjectionMac::lastMousePosition()
{
    NMutexLocker locker(m_mutex);
    return m_lastPosition;
}

NResult NSystemEventInjectionMac::injectTabletPoint(const NSystemEventTabletPoint* record)
{
    if (!record)
        return NResult {};
    NMutexLocker locker(m_mutex);
    auto buttons = uint8_t(record->buttons & 0xFF);
    uint8_t changed = uint8_t(buttons ^ m_buttons);
    int32_t type;
    if (!changed) {
        if (buttons == 0)
            type = vmac::kEventMouseMoved;
        else if (buttons & 0x01)
            type = vmac::kEventLeftMouseDragged;
        else if (buttons & 0x02)
            type = vmac::kEventRightMouseDragged;
        else
            type = vmac::kEventOtherMouseDragged;
    } else {
        int32_t bit = 0;
        while (!(changed & (1 << bit)))
            ++bit;
        bool down = (buttons & (1 << bit)) != 0;
        if (bit == 0)
            type = down ? vmac::kEventLeftMouseDown : vmac::kEventLeftMouseUp;
        else if (bit == 1)
            type = down ? vmac::kEventRightMouseDown : vmac::kEventRightMouseUp;
        else
            type = down ? vmac::kEventOtherMouseDown : vmac::kEventOtherMouseUp;
    }
    m_buttons = buttons;
    if (type != vmac::kEventMouseMoved)
        m_lastButtonEventType = type;

    NSmartPtr<vmac::Event> event;
    vmac::Event::create(event);
    event->type = type;
    if (isKeyInList(type, { 1, 3, 6, 7, 25, 27 }))
        event->setIntegerField(vmac::kEventFieldClickState, 1);
    event->flags = modifierFlags();
    event->location = NPoint { record->x, record->y };
    event->setIntegerField(vmac::kEventFieldSubtype, vmac::kEventSubtypeTabletPoint);
    int32_t mask = record->mask;
    event->setIntegerField(vmac::kEventFieldTabletPointX, (mask & 0x001) ? record->pointX : 0);
    event->setIntegerField(vmac::kEventFieldTabletPointY, (mask & 0x001) ? record->pointY : 0);
    event->setIntegerField(vmac::kEventFieldTabletPointZ, (mask & 0x002) ? record->pointZ : 0);
    event->setIntegerField(vmac::kEventFieldTabletButtons, record->buttons);
    event->setDoubleField(vmac::kEventFieldTabletPressure, (mask & 0x004) ? record->pressure : 0);
    event->setDoubleField(vmac::kEventFieldTabletTiltX, (mask & 0x008) ? record->tiltX : 0);
    event->setDoubleField(vmac::kEventFieldTabletTiltY, (mask & 0x010) ? record->tiltY : 0);
    event->setDoubleField(vmac::kEventFieldTabletRotation, (mask & 0x020) ? record->rotation : 0);
    event->setDoubleField(vmac::kEventFieldTabletTangentialPressure,
        (mask & 0x040) ? double(record->tangentialPressure) : 0);
    event->setIntegerField(vmac::kEventFieldTabletDeviceID, record->deviceID);
    event->setIntegerField(vmac::kEventFieldTabletVendor1, (mask & 0x100) ? record->vendor1 : 0);
    event->setIntegerField(vmac::kEventFieldTabletVendor2, (mask & 0x100) ? record->vendor2 : 0);
    event->setIntegerField(vmac::kEventFieldTabletVendor3, (mask & 0x100) ? record->vendor3 : 0);
    markInjected(event.get());
    post(event.get());
    return NResult {};
}

NResult NSystemEventInjectionMac::injectTabletProximity(const NSystemEventTabletProximity* record)
{
    if (!record)
        return NResult {};
    NMutexLocker locker(m_mutex);
    bool eraser = record->pointerKind == 2;
    bool given = (record->mask & 0x100) != 0;
    auto setProximity = [&](vmac::Event* event) {
        event->setIntegerField(vmac::kEventFieldProximityVendorID, given ? record->vendorID : 0x56A);
        event->setIntegerField(vmac::kEventFieldProximityTabletID, given ? record->tabletID : 0xB9);
        event->setIntegerField(vmac::kEventFieldProximityPointerID, given ? record->pointerID : 0);
        event->setIntegerField(vmac::kEventFieldProximitySystemTabletID, given ? record->systemTabletID : 1);
        event->setIntegerField(vmac::kEventFieldProximityVendorPointerType, given ? record->vendorPointerType : 0);
        event->setIntegerField(vmac::kEventFieldProximityVendorPointerSerialNumber,
            given ? int64_t(record->vendorPointerSerialNumber) : 0x7D0);
        event->setIntegerField(vmac::kEventFieldProximityVendorUniqueID,
            given ? record->vendorUniqueID : 0x7D0 + (eraser ? 1 : 0));
        event->setIntegerField(vmac::kEventFieldProximityDeviceID, record->deviceID);
        event->setIntegerField(vmac::kEventFieldProximityCapabilityMask, 0x17C7);
        event->setIntegerField(vmac::kEventFieldProximityPointerType, eraser ? 3 : 1);
        event->setIntegerField(vmac::kEventFieldProximityEnterProximity, record->entering ? 1 : 0);
        markInjected(event);
    };
    uint64_t flags = modifierFlags();

    NSmartPtr<vmac::Event> proximity;
    vmac::Event::create(proximity);
    proximity->type = vmac::kEventTabletProximity;
    proximity->flags = flags;
    proximity->setIntegerField(vmac::kEventFieldSubtype, vmac::kEventSubtypeTabletProximity);
    setProximity(proximity.get());
    post(proximity.get());

    // The pointer event carries the pen's position: without one the pointer
    // stays where it is.
    if (!record->hasPosition)
        return NResult {};
    NSmartPtr<vmac::Event> pointer;
    vmac::Event::create(pointer);
    // A move, whatever button event came last: posted as that press (or
    // release) again, it would press a button that nothing releases.
    pointer->type = vmac::kEventMouseMoved;
    pointer->flags = flags;
    pointer->location = NPoint { record->x, record->y };
    pointer->setIntegerField(vmac::kEventFieldSubtype, vmac::kEventSubtypeTabletProximity);
    setProximity(pointer.get());
    post(pointer.get());
    return NResult {};
}

bool NSystemEventInjectionMac::hasInjectPermission()
{
    return m_injectPermission;
}

void NSystemEventInjectionMac::copyShortcutNames(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> names;
    NMutableArray::create(names);
    NSmartPtr<NString> name;
    NString::withUTF8String(kMinimizeShortcut, name);
    names->addObject(name.get());
    out = names.get();
}

NResult NSystemEventInjectionMac::performShortcut(NString* name)
{
    if (!name || name->compareCString(kMinimizeShortcut, kNStringEncodingUTF8) != 0)
        return NResult { kNResultFail };
    // A real desktop minimizes through its own request: the keys that do
    // it on a Mac would reach the focused program there as other keys.
    NSmartPtr<vmac::Desktop> desktop;
    vmac::Machine::desktop(desktop);
    if (desktop) {
        NResult done = desktop->minimizeFocusedWindow();
        if (done.failed()) {
            NLog(kModule, this, kNLogLevelInfo, "shortcut \"%s\" refused: %s (%d).", kMinimizeShortcut,
                done.m_code == kNResultNotSupported ? "the desktop cannot minimize a window" : "no window to minimize",
                done.m_code);
            return NResult { kNResultFail };
        }
        return NResult {};
    }
    const std::pair<int32_t, bool> keys[] = { { kKeyCommand, true }, { kKeyM, true }, { kKeyM, false },
        { kKeyCommand, false } };
    for (const auto& [keyCode, down] : keys) {
        NPerformOnMainThread(
            NSelectorWithTarget::create(this, &NSystemEventInjectionMac::postKeyStep, keyCode, down), false);
    }
    return NResult {};
}
