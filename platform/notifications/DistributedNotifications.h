#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/CallbackRegistry.h"
#include "platform/machine/Machine.h"

class NDictionary;

namespace vmac {

class DistributedNotifications;

// Called on the main thread with the notification's name and its user info
// (may be null).
using DistributedNotificationCallback = void (*)(DistributedNotifications* center, const void* observer,
    const char* name, NDictionary* userInfo);

// The distributed notification centre: notifications that processes post to
// each other by name, among them the system beep. Observers are told on the
// main thread, in registration order, of the notifications posted after they
// were added.
//
// Section "distributedNotifications": no keys.
//
// Any thread may call it. Removal waits for a call of that observer under way
// on another thread, so once it returns the observer is no longer used.
class DistributedNotifications : public Service {
    N_CLASS_NAMED(DistributedNotifications, "vmac::DistributedNotifications", Service)
public:
    static constexpr char kSectionName[] = "distributedNotifications";
    static constexpr char kSystemBeep[] = "com.apple.systemBeep";

    DistributedNotifications();
    ~DistributedNotifications() override;

    static void current(NSmartPtr<DistributedNotifications>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // Adds the observer for the name; the same observer, callback and name
    // again adds nothing. False for a null observer, callback or name.
    bool addObserver(const void* observer, DistributedNotificationCallback callback, const char* name);
    // The same for the notifications of the name posted with that object
    // only (null: with any object or none).
    bool addObserver(const void* observer, DistributedNotificationCallback callback, const char* name,
        const char* object);
    // Removes the observer's entries for the name (every name when null).
    void removeObserver(const void* observer, const char* name);
    size_t observerCount(const char* name);

    // Posts; returns at once.
    void post(const char* name, NDictionary* userInfo);
    // Posts with an object (a name telling who the notification is about;
    // null: none).
    void post(const char* name, const char* object, NDictionary* userInfo);
    // The system beeps (an alert sound plays), as when a person presses a
    // key that does nothing.
    void ringSystemBeep();
    // Notifications of the name posted so far.
    uint64_t postedCount(const char* name);

private:
    struct Observer {
        const void* observer;
        DistributedNotificationCallback callback;
        std::string name;
        bool anyObject;
        std::string object;
        bool operator==(const Observer&) const = default;
    };

    void deliver(std::string name, bool hasObject, std::string object, NSmartPtr<NDictionary> userInfo);

    NMutexInlineRec m_mutex;
    CallbackRegistry<Observer> m_observers;
    std::vector<std::pair<std::string, uint64_t>> m_posted;
};

} // namespace vmac
