#include "ZuShared/thread/NNotification.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/text/NString.h"

NNotification::NNotification(NString* name, NObject* object, NDictionary* userInfo)
    : m_name(name)
    , m_object(object)
    , m_userInfo(userInfo)
{
    NRetainObject(m_name);
    NRetainObject(m_object);
    NRetainObject(m_userInfo);
}

NNotification::~NNotification()
{
    NReleaseObject(m_name);
    NReleaseObject(m_object);
    NReleaseObject(m_userInfo);
}

void NNotification::create(NString* name, NObject* object, NDictionary* userInfo, NSmartPtr<NNotification>& out)
{
    out = NSmartPtr<NNotification>(new NNotification(name, object, userInfo));
}

void NNotification::name(NSmartPtr<NString>& out)
{
    out = m_name;
}

void NNotification::object(NSmartPtr<NObject>& out)
{
    out = m_object;
}

void NNotification::userInfo(NSmartPtr<NDictionary>& out)
{
    out = m_userInfo;
}
