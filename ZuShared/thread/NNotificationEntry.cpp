#include "ZuShared/thread/NNotificationEntry.h"

#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"

NNotificationEntry::NNotificationEntry(NString* name, NSmartPtr<NNotificationCallback> callback, const void* objectFilter)
    : m_name(name)
    , m_callback(callback.leak())
    , m_objectFilter(objectFilter)
{
    NRetainObject(m_name);
}

NNotificationEntry::~NNotificationEntry()
{
    NReleaseObject(m_name);
    NReleaseObject(m_callback);
}

bool NNotificationEntry::matches(NNotification* notification) const
{
    if (!NIsEqual(m_name, notification->nameNoRetain()))
        return false;
    return !m_objectFilter || m_objectFilter == static_cast<const void*>(notification->objectNoRetain());
}
