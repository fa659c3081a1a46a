#pragma once

#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/system/NAppNap.h"

class NString;

// The activity guard on Linux, registered under "NAppNap". Linux does not
// throttle background applications, so there is nothing to hold off: the
// guard keeps the one activity's bookkeeping and its log lines, and nothing
// else happens.
class NAppNapLinux : public NAppNap {
    N_CLASS(NAppNapLinux, NAppNap)
public:
    NAppNapLinux();
    ~NAppNapLinux() override;

    // A second begin before the end keeps the first activity.
    void beginActivity(NString* reason) override;
    void endActivity() override;

    bool isActive() const { return m_active; }
    // The open activity's reason; null when idle.
    void activity(NSmartPtr<NString>& out);

private:
    bool m_supported;
    NSmartPtr<NString> m_activity; // stands in for the system's activity token
    bool m_active = false;
};
