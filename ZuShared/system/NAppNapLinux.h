#pragma once

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/system/NAppNap.h"

class NString;

// The activity guard on Linux, registered under "NAppNap". Linux does not
// throttle background applications, so there is nothing to hold off: the
// guard keeps the one activity's bookkeeping and its log lines, and nothing
// else happens. Its state is under a lock of its own: two agent servers of
// one process begin and end on their own threads, each under its own lock.
class NAppNapLinux : public NAppNap {
    N_CLASS(NAppNapLinux, NAppNap)
public:
    NAppNapLinux();
    ~NAppNapLinux() override;

    // A second begin before the end keeps the first activity.
    void beginActivity(NString* reason) override;
    void endActivity() override;

    bool isActive();
    // The open activity's reason; null when idle.
    void activity(NSmartPtr<NString>& out);

private:
    const bool m_supported;
    NMutexInlineRec m_mutex; // guards m_activity and m_active
    NSmartPtr<NString> m_activity; // stands in for the system's activity token
    bool m_active = false;
};
