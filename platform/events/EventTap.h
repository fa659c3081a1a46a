#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

namespace vmac {

class Event;
class EventTap;

// The event mask of one type.
constexpr uint64_t eventMaskBit(int32_t type)
{
    return type >= 0 && type < 64 ? uint64_t(1) << type : 0;
}

// Where a tap sits and what it may do with the events it sees.
enum class EventTapLocation : uint8_t {
    HID = 0,
    Session = 1,
    AnnotatedSession = 2,
};

enum class EventTapPlacement : uint8_t {
    HeadInsert = 0,
    TailAppend = 1,
};

enum class EventTapOptions : uint8_t {
    Default = 0,
    ListenOnly = 1,
};

// Called on the main thread with each event of the tap's mask, or with
// kEventTapDisabledByTimeout / kEventTapDisabledByUserInput and a null-type
// event when the system switched the tap off. A listen-only tap's answer is
// ignored.
using EventTapCallback = Event* (*)(EventTap* tap, int32_t type, Event* event, void* userInfo);

// One event tap, made by EventSystem::createTap. It sees nothing until it is
// added to the main run loop (addToMainRunLoop), and nothing after it was
// removed or invalidated. The system switches a tap off when its callback
// takes too long or by the user's input; enable(true) switches it on again.
//
// Any thread may call it. Removal and invalidation wait for a callback of
// this tap running on another thread, so once they return the callback's
// user data is no longer used.
class EventTap : public NObject {
    N_CLASS_NAMED(EventTap, "vmac::EventTap", NObject)
public:
    ~EventTap() override;

    EventTapLocation location() const { return m_location; }
    EventTapPlacement placement() const { return m_placement; }
    EventTapOptions options() const { return m_options; }
    uint64_t eventMask() const { return m_mask; }

    // Whether the tap takes events (true from creation).
    bool isEnabled();
    void enable(bool enabled);
    // Whether the tap is on the main run loop.
    bool isScheduled();
    // Adds the tap's source to the main run loop. Fault point
    // "events.tapSource" (no source can be made).
    NResult addToMainRunLoop();
    void removeFromMainRunLoop();
    // The tap's port is gone: the tap is off for good.
    void invalidate();
    bool isValid();

    // How many events (and switch-off notices) the callback was given.
    uint64_t deliveredCount();

private:
    friend class EventSystem;

    EventTap(EventTapLocation location, EventTapPlacement placement, EventTapOptions options, uint64_t mask,
        EventTapCallback callback, void* userInfo);

    // The scenario's switch-off: after `after` events since it was last
    // enabled (0: never), the tap goes off with `reason`.
    void setSwitchOff(uint64_t after, int32_t reason);
    // Whether an event of the type reaches the tap now.
    bool takes(int32_t type);
    // Queues the event for the main thread.
    void queue(Event* event);
    // Switches the tap off and queues the notice (nothing when already off).
    void queueSwitchOff(int32_t reason);
    // On the main thread: the event, when the tap still takes it.
    void deliver(Event* event);
    // On the main thread: the switch-off notice.
    void deliverDisabled(int32_t reason);
    void call(int32_t type, Event* event);

    EventTapLocation m_location;
    EventTapPlacement m_placement;
    EventTapOptions m_options;
    uint64_t m_mask;
    EventTapCallback m_callback;
    void* m_userInfo;

    NMutexInlineRec m_mutex;
    // Held while the callback runs, so that removal can wait for it.
    NMutexInlineRec m_deliveryMutex;
    bool m_enabled = true;
    bool m_scheduled = false;
    bool m_valid = true;
    uint64_t m_delivered = 0;
    uint64_t m_sinceEnabled = 0;
    uint64_t m_switchOffAfter = 0;
    int32_t m_switchOffReason = 0;
};

} // namespace vmac
