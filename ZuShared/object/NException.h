#pragma once

#include "ZuShared/object/NObject.h"

class NDictionary;

// A descriptive record of an exceptional condition: a name, a reason and
// details, each may be null. Never thrown; no exception of the system's own
// crosses a function boundary. Immutable; may be shared between threads.
class NException : public NObject {
    N_CLASS(NException, NObject)
public:
    NException(NString* name, NString* reason, NDictionary* userInfo);
    ~NException() override;

    static void create(NString* name, NString* reason, NDictionary* userInfo, NSmartPtr<NException>& out);

    void name(NSmartPtr<NString>& out);
    void reason(NSmartPtr<NString>& out);
    void userInfo(NSmartPtr<NDictionary>& out);

    // "<NException " followed directly by the name, the reason and the user
    // info's description, each only when present.
    void description(NSmartPtr<NString>& out) override;

private:
    NSmartPtr<NString> m_name;
    NSmartPtr<NString> m_reason;
    NSmartPtr<NDictionary> m_userInfo;
};
