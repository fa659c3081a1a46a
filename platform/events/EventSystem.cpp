#include "platform/events/EventSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac.EventSystem"

namespace vmac {

N_REGISTER_CLASS(EventSystem, Service, 1);

namespace {

// The US keyboard: what a key types without and with Shift (0: nothing).
struct UsLayoutKey {
    uint16_t keyCode;
    char16_t plain;
    char16_t shifted;
};

constexpr UsLayoutKey kUsLayout[] = {
    { 0, u'a', u'A' }, { 1, u's', u'S' }, { 2, u'd', u'D' }, { 3, u'f', u'F' }, { 4, u'h', u'H' },
    { 5, u'g', u'G' }, { 6, u'z', u'Z' }, { 7, u'x', u'X' }, { 8, u'c', u'C' }, { 9, u'v', u'V' },
    { 11, u'b', u'B' }, { 12, u'q', u'Q' }, { 13, u'w', u'W' }, { 14, u'e', u'E' }, { 15, u'r', u'R' },
    { 16, u'y', u'Y' }, { 17, u't', u'T' }, { 18, u'1', u'!' }, { 19, u'2', u'@' }, { 20, u'3', u'#' },
    { 21, u'4', u'$' }, { 22, u'6', u'^' }, { 23, u'5', u'%' }, { 24, u'=', u'+' }, { 25, u'9', u'(' },
    { 26, u'7', u'&' }, { 27, u'-', u'_' }, { 28, u'8', u'*' }, { 29, u'0', u')' }, { 30, u']', u'}' },
    { 31, u'o', u'O' }, { 32, u'u', u'U' }, { 33, u'[', u'{' }, { 34, u'i', u'I' }, { 35, u'p', u'P' },
    { 36, u'\n', u'\n' }, { 37, u'l', u'L' }, { 38, u'j', u'J' }, { 39, u'\'', u'"' }, { 40, u'k', u'K' },
    { 41, u';', u':' }, { 42, u'\\', u'|' }, { 43, u',', u'<' }, { 44, u'/', u'?' }, { 45, u'n', u'N' },
    { 46, u'm', u'M' }, { 47, u'.', u'>' }, { 48, u'\t', u'\t' }, { 49, u' ', u' ' }, { 50, u'`', u'~' },
    { 51, u'\b', u'\b' }, { 65, u'.', u'.' }, { 67, u'*', u'*' }, { 69, u'+', u'+' }, { 75, u'/', u'/' },
    { 76, u'\n', u'\n' }, { 78, u'-', u'-' }, { 81, u'=', u'=' }, { 82, u'0', u'0' }, { 83, u'1', u'1' },
    { 84, u'2', u'2' }, { 85, u'3', u'3' }, { 86, u'4', u'4' }, { 87, u'5', u'5' }, { 88, u'6', u'6' },
    { 89, u'7', u'7' }, { 91, u'8', u'8' }, { 92, u'9', u'9' },
};

constexpr uint16_t kKeyLeftShift = 56;
constexpr uint16_t kKeyRightShift = 60;
constexpr uint16_t kKeyCapsLock = 57;
constexpr uint16_t kKeyLeftCommand = 55;
constexpr uint16_t kKeyRightCommand = 54;
constexpr uint16_t kKeyLeftControl = 59;
constexpr uint16_t kKeyRightControl = 62;

// What the key types with the modifiers (0: nothing). Caps lock shifts
// letters only.
char16_t usLayoutCharacter(uint16_t keyCode, bool shift, bool capsLock)
{
    for (const UsLayoutKey& key : kUsLayout) {
        if (key.keyCode != keyCode)
            continue;
        bool letter = key.plain >= u'a' && key.plain <= u'z';
        return (shift != (capsLock && letter)) ? key.shifted : key.plain;
    }
    return 0;
}

// The button a press or release names (0 left, 1 right, 2 and on the
// others), and whether it is a press; -1 for any other event, or a button
// number beyond the 32 the machine keeps.
int64_t pressedButton(const Event* event, bool& down)
{
    down = event->type == kEventLeftMouseDown || event->type == kEventRightMouseDown
        || event->type == kEventOtherMouseDown;
    switch (event->type) {
    case kEventLeftMouseDown:
    case kEventLeftMouseUp:
        return 0;
    case kEventRightMouseDown:
    case kEventRightMouseUp:
        return 1;
    case kEventOtherMouseDown:
    case kEventOtherMouseUp: {
        int64_t button = event->integerField(kEventFieldButtonNumber);
        return button >= 0 && button <= 31 ? button : -1;
    }
    default:
        return -1;
    }
}

bool isMouseType(int32_t type)
{
    return (type >= kEventLeftMouseDown && type <= kEventRightMouseDragged)
        || (type >= kEventOtherMouseDown && type <= kEventOtherMouseDragged) || type == kEventTabletPointer;
}

} // namespace

EventSystem::EventSystem() = default;

EventSystem::~EventSystem()
{
    if (m_logDescriptor >= 0)
        close(m_logDescriptor);
}

void EventSystem::current(NSmartPtr<EventSystem>& out)
{
    Machine::service(out);
}

NResult EventSystem::configure(ScenarioSection& section)
{
    Fact<bool> loginWindow;
    Fact<bool> trusted;
    Fact<double> interval;
    Fact<NSmartPtr<NString>> logFile;
    Fact<int64_t> capacity;
    Fact<int64_t> switchOffAfter;
    Fact<NSmartPtr<NString>> switchOffReason;
    NResult result = section.readBool("loginWindow", loginWindow);
    if (result.m_code >= 0)
        result = section.readBool("accessibilityTrusted", trusted);
    if (result.m_code >= 0)
        result = section.readNumber("doubleClickInterval", 0, 10, interval);
    if (result.m_code >= 0)
        result = section.readString("logFile", logFile);
    if (result.m_code >= 0)
        result = section.readInteger("logCapacity", 1, 1 << 20, capacity);
    if (result.m_code >= 0)
        result = section.readInteger("tapSwitchOffAfter", 0, INT32_MAX, switchOffAfter);
    if (result.m_code >= 0)
        result = section.readString("tapSwitchOffReason", switchOffReason);
    if (result.m_code < 0)
        return result;
    if (switchOffReason.source == FactSource::Given && switchOffReason.value) {
        std::string reason = switchOffReason.value->stdString();
        if (reason == "timeout")
            m_tapSwitchOffReason = kEventTapDisabledByTimeout;
        else if (reason == "userInput")
            m_tapSwitchOffReason = kEventTapDisabledByUserInput;
        else
            return ScenarioSection::refuse(section.name() + ".tapSwitchOffReason", "\"timeout\" or \"userInput\"");
    }
    if (switchOffAfter.source == FactSource::Given)
        m_tapSwitchOffAfter = uint64_t(switchOffAfter.value);
    m_loginWindow = loginWindow.source == FactSource::Given && loginWindow.value;
    m_accessibilityTrusted = trusted.source != FactSource::Given || trusted.value;
    if (interval.source == FactSource::Given)
        m_doubleClickInterval = interval.value;
    if (logFile.source == FactSource::Given && logFile.value)
        m_logFile = logFile.value->stdString();
    if (capacity.source == FactSource::Given)
        m_logCapacity = size_t(capacity.value);
    return NResult {};
}

void EventSystem::post(Event* event)
{
    if (!event)
        return;
    event->route = EventRoute::SessionTap;
    {
        NMutexLocker locker(m_mutex);
        if (!countHolds(event))
            return;
        postLocked(event);
    }
    playOnDesktop(event);
}

void EventSystem::playOnDesktop(Event* event)
{
    NSmartPtr<Desktop> desktop;
    Machine::desktop(desktop);
    if (desktop)
        desktop->postEvent(event);
}

int32_t EventSystem::postLegacyMouse(NPoint point, bool moveCursor, uint32_t buttonCount, uint32_t buttonsDown,
    uint64_t source)
{
    if (buttonCount > 32)
        return kEventErrorIllegalArgument;
    NResult fault = Faults::check("events.legacyMouse");
    if (fault.m_code != 0)
        return fault.m_code;
    NSmartPtr<Event> event;
    Event::create(event);
    event->route = EventRoute::LegacyMouse;
    event->location = point;
    event->legacyMovesCursor = moveCursor;
    event->legacyButtonCount = buttonCount;
    event->legacyButtons = buttonCount == 32 ? buttonsDown : buttonsDown & ((1u << buttonCount) - 1);
    event->source = source;
    {
        NMutexLocker locker(m_mutex);
        countHolds(event.get());
        postLocked(event.get());
    }
    playOnDesktop(event.get());
    return kEventErrorNone;
}

int32_t EventSystem::postLegacyKeyboard(uint16_t character, uint16_t keyCode, bool down, uint64_t source)
{
    NResult fault = Faults::check("events.legacyKeyboard");
    if (fault.m_code != 0)
        return fault.m_code;
    NSmartPtr<Event> event;
    Event::createKeyboard(keyCode, down, event);
    event->route = EventRoute::LegacyKeyboard;
    event->legacyCharacter = character;
    event->source = source;
    {
        NMutexLocker locker(m_mutex);
        if (!countHolds(event.get()))
            return kEventErrorNone;
        postLocked(event.get());
    }
    playOnDesktop(event.get());
    return kEventErrorNone;
}

void EventSystem::postLocalMouseMove(NPoint location)
{
    NSmartPtr<Event> event;
    Event::createMouse(kEventMouseMoved, location, 0, event);
    event->route = EventRoute::Local;
    NMutexLocker locker(m_mutex);
    postLocked(event.get());
}

bool EventSystem::countHolds(Event* event)
{
    if (event->route == EventRoute::Local)
        return true;
    if (event->route == EventRoute::LegacyMouse) {
        // Each call states every button of its source.
        if (event->legacyButtons)
            m_legacyButtonsBySource[event->source] = event->legacyButtons;
        else
            m_legacyButtonsBySource.erase(event->source);
        uint32_t all = 0;
        for (const auto& [source, buttons] : m_legacyButtonsBySource)
            all |= buttons;
        event->legacyButtons = all;
        return true;
    }
    uint32_t held = 0;
    bool down = false;
    if (event->type == kEventKeyDown || event->type == kEventKeyUp) {
        // A text types its characters whole: it holds no key.
        if (!event->unicode.empty())
            return true;
        held = event->keyCode;
        down = event->type == kEventKeyDown;
    } else {
        int64_t button = pressedButton(event, down);
        if (button < 0)
            return true;
        held = kHeldButton + uint32_t(button);
    }
    if (down) {
        m_holders[held].insert(event->source);
        return true;
    }
    auto holders = m_holders.find(held);
    if (holders == m_holders.end())
        return true;
    holders->second.erase(event->source);
    if (!holders->second.empty()) {
        NLog(kModule, this, kNLogLevelDebug, "%s %u stays down: %zu other source(s) hold it",
            held >= kHeldButton ? "button" : "key", held >= kHeldButton ? held - kHeldButton : held,
            holders->second.size());
        return false;
    }
    m_holders.erase(holders);
    return true;
}

void EventSystem::forgetSource(uint64_t source)
{
    NMutexLocker locker(m_mutex);
    for (auto holders = m_holders.begin(); holders != m_holders.end();) {
        holders->second.erase(source);
        holders = holders->second.empty() ? m_holders.erase(holders) : std::next(holders);
    }
    m_legacyButtonsBySource.erase(source);
}

void EventSystem::postLocked(Event* event)
{
    event->sequence = ++m_posted;
    m_log.emplace_back(event);
    while (m_log.size() > m_logCapacity)
        m_log.pop_front();
    if (!m_logFile.empty())
        appendToFile(event->jsonLine());
    apply(event);
    // The older posting calls enter below the session, where taps watch too.
    offerToTaps(event);
}

void EventSystem::offerToTaps(Event* event)
{
    for (const NSmartPtr<EventTap>& tap : m_taps) {
        if (tap->takes(event->type))
            tap->queue(event);
    }
}

void EventSystem::createTap(EventTapLocation location, EventTapPlacement placement, EventTapOptions options,
    uint64_t mask, EventTapCallback callback, void* userInfo, NSmartPtr<EventTap>& out)
{
    out = nullptr;
    if (!callback || mask == 0)
        return;
    if (Faults::check("events.tapCreate").failed())
        return;
    NSmartPtr<EventTap> tap(new EventTap(location, placement, options, mask, callback, userInfo));
    NMutexLocker locker(m_mutex);
    tap->setSwitchOff(m_tapSwitchOffAfter, m_tapSwitchOffReason);
    // Invalidated taps are forgotten here rather than when they go off, so
    // that the list only grows by taps somebody still holds.
    m_taps.erase(std::remove_if(m_taps.begin(), m_taps.end(),
                     [](const NSmartPtr<EventTap>& known) { return !known->isValid(); }),
        m_taps.end());
    if (placement == EventTapPlacement::HeadInsert)
        m_taps.insert(m_taps.begin(), tap);
    else
        m_taps.push_back(tap);
    out = tap;
}

void EventSystem::copyTaps(std::vector<NSmartPtr<EventTap>>& out)
{
    NMutexLocker locker(m_mutex);
    out.clear();
    for (const NSmartPtr<EventTap>& tap : m_taps) {
        if (tap->isValid())
            out.push_back(tap);
    }
}

void EventSystem::switchTapsOffForTesting(int32_t reason)
{
    std::vector<NSmartPtr<EventTap>> taps;
    copyTaps(taps);
    for (const NSmartPtr<EventTap>& tap : taps)
        tap->queueSwitchOff(reason);
}

void EventSystem::appendToFile(const std::string& line)
{
    if (m_logDescriptor < 0 && !m_logFileFailed) {
        m_logDescriptor = open(m_logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (m_logDescriptor < 0) {
            m_logFileFailed = true;
            NLog(kModule, this, kNLogLevelWarn, "cannot open the event file %s: %s", m_logFile.c_str(),
                strerror(errno));
            return;
        }
    }
    if (m_logDescriptor < 0)
        return;
    // One write per line, so that a reader never sees half of one.
    std::string text = line + "\n";
    ssize_t written;
    do {
        written = write(m_logDescriptor, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written != ssize_t(text.size()))
        NLog(kModule, this, kNLogLevelWarn, "event %s not written whole to %s", line.c_str(), m_logFile.c_str());
}

void EventSystem::apply(Event* event)
{
    if (event->route == EventRoute::LegacyMouse) {
        if (event->legacyMovesCursor)
            m_pointer = event->location;
        m_buttons = event->legacyButtons;
        return;
    }
    if (event->type == kEventKeyDown || event->type == kEventKeyUp) {
        applyKey(event);
        return;
    }
    if (isMouseType(event->type))
        applyMouse(event);
}

void EventSystem::applyMouse(Event* event)
{
    m_pointer = event->location;
    bool down = false;
    int64_t button = pressedButton(event, down);
    if (button < 0)
        return;
    if (down)
        m_buttons |= 1u << button;
    else
        m_buttons &= ~(1u << button);
}

void EventSystem::applyKey(Event* event)
{
    bool legacy = event->route == EventRoute::LegacyKeyboard;
    bool wasDown = m_heldKeys.count(event->keyCode) != 0;
    if (event->keyDown)
        m_heldKeys.insert(event->keyCode);
    else
        m_heldKeys.erase(event->keyCode);
    // A posted event states caps lock in its flags; the older calls carry
    // none, so there the key itself toggles it.
    if (legacy) {
        if (event->keyCode == kKeyCapsLock && event->keyDown && !wasDown)
            m_capsLock = !m_capsLock;
    } else {
        m_capsLock = (event->flags & kEventFlagAlphaShift) != 0;
    }
    if (!event->keyDown)
        return;
    bool shift;
    bool shortcut;
    if (legacy) {
        shift = m_heldKeys.count(kKeyLeftShift) || m_heldKeys.count(kKeyRightShift);
        shortcut = m_heldKeys.count(kKeyLeftCommand) || m_heldKeys.count(kKeyRightCommand)
            || m_heldKeys.count(kKeyLeftControl) || m_heldKeys.count(kKeyRightControl);
    } else {
        shift = (event->flags & kEventFlagShift) != 0;
        shortcut = (event->flags & (kEventFlagCommand | kEventFlagControl)) != 0;
    }
    if (shortcut)
        return;
    if (!event->unicode.empty()) {
        type(event->unicode);
        return;
    }
    char16_t character = usLayoutCharacter(event->keyCode, shift, m_capsLock);
    if (character)
        type(std::u16string(1, character));
}

void EventSystem::type(const std::u16string& units)
{
    for (char16_t unit : units) {
        if (unit == u'\b') {
            if (!m_typed.empty())
                m_typed.pop_back();
            continue;
        }
        m_typed += unit;
    }
    if (m_typed.size() > kTypedTextLimit)
        m_typed.erase(0, m_typed.size() - kTypedTextLimit);
    NSmartPtr<WindowServer> server;
    WindowServer::current(server);
    NSmartPtr<DesktopScene> scene;
    if (server)
        server->copyScene(scene);
    if (scene)
        scene->typeText(units);
}

void EventSystem::copyEventLog(std::vector<NSmartPtr<Event>>& out)
{
    NMutexLocker locker(m_mutex);
    out.assign(m_log.begin(), m_log.end());
}

void EventSystem::clearEventLog()
{
    NMutexLocker locker(m_mutex);
    m_log.clear();
}

uint64_t EventSystem::postedCount()
{
    NMutexLocker locker(m_mutex);
    return m_posted;
}

NPoint EventSystem::pointerLocation()
{
    NMutexLocker locker(m_mutex);
    return m_pointer;
}

uint32_t EventSystem::pressedButtons()
{
    NMutexLocker locker(m_mutex);
    return m_buttons;
}

bool EventSystem::isKeyDown(uint16_t keyCode)
{
    NMutexLocker locker(m_mutex);
    return m_heldKeys.count(keyCode) != 0;
}

std::vector<uint16_t> EventSystem::heldKeys()
{
    NMutexLocker locker(m_mutex);
    return std::vector<uint16_t>(m_heldKeys.begin(), m_heldKeys.end());
}

bool EventSystem::isCapsLockOn()
{
    NMutexLocker locker(m_mutex);
    return m_capsLock;
}

std::u16string EventSystem::typedText()
{
    NMutexLocker locker(m_mutex);
    return m_typed;
}

std::string EventSystem::typedTextUTF8()
{
    std::u16string units = typedText();
    NSmartPtr<NString> text;
    NString::withCharacters(reinterpret_cast<const NChar*>(units.data()), units.size(), text);
    return text ? text->stdString() : std::string();
}

void EventSystem::clearTypedText()
{
    NMutexLocker locker(m_mutex);
    m_typed.clear();
}

} // namespace vmac
