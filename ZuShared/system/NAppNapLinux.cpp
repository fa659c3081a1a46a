#include "ZuShared/system/NAppNapLinux.h"

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

// The guard's log lines keep the tag every log reader knows them by.
#define kModule "NAppNapMac"

N_REGISTER_CLASS(NAppNapLinux, NAppNap, 1);

NAppNapLinux::NAppNapLinux()
    // Every Linux process can keep the bookkeeping.
    : m_supported(true)
{
}

NAppNapLinux::~NAppNapLinux()
{
    endActivity();
}

void NAppNapLinux::beginActivity(NString* reason)
{
    NMutexLocker locker(m_mutex);
    if (!m_supported || m_active) {
        NLog(kModule, this, kNLogLevelDebug, "activity already in progress");
        return;
    }
    NLog(kModule, this, kNLogLevelDebug, "begin app nap prevention");
    if (reason)
        m_activity = reason;
    else
        NString::emptyString(m_activity);
    m_active = true;
}

void NAppNapLinux::endActivity()
{
    NMutexLocker locker(m_mutex);
    if (!m_supported || !m_active || !m_activity)
        return;
    m_active = false;
    m_activity = nullptr;
    NLog(kModule, this, kNLogLevelDebug, "end app nap prevention");
}

bool NAppNapLinux::isActive()
{
    NMutexLocker locker(m_mutex);
    return m_active;
}

void NAppNapLinux::activity(NSmartPtr<NString>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_activity;
}
