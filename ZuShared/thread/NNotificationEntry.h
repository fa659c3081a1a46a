#pragma once

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NSelector.h"

class NNotification;
class NString;

// Called with the posted notification.
using NNotificationCallback = NSelectorBase<void(NNotification*)>;

// One observer of a notification centre: a name, a callback and an optional
// sender filter. The centre's lock guards the removed flag.
class NNotificationEntry : public NObject {
    N_CLASS(NNotificationEntry, NObject)
public:
    // `objectFilter` is compared by identity and not retained; null matches
    // every sender.
    NNotificationEntry(NString* name, NSmartPtr<NNotificationCallback> callback, const void* objectFilter);
    ~NNotificationEntry() override;

    // The name is equal and, with a filter, the sender is that very object.
    bool matches(NNotification* notification) const;

    NString* name() const { return m_name; }
    NNotificationCallback* callback() const { return m_callback; }
    const void* objectFilter() const { return m_objectFilter; }

    // Set when the entry leaves the centre, so that a post already under way
    // no longer calls it.
    bool m_removed = false;

private:
    NString* m_name;                    // retained
    NNotificationCallback* m_callback;  // retained
    const void* m_objectFilter;
};
