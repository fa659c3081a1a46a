#pragma once

#include "ZuShared/object/NObject.h"
#include "agent/MQVAgentDefaults.h"

// The built-in settings of the quick-connect edition: permissions off, both
// remote control and file transfer offered, an automatic access code that
// lasts six hours, no proxy, the product's own gateway and update addresses,
// and no direct listeners (their keys have no default at all). Made once at
// start-up and only read afterwards.
class QVAgentDefaultsQC : public NObject, public MQVAgentDefaults {
    N_CLASS(QVAgentDefaultsQC, NObject, MQVAgentDefaults)
public:
    QVAgentDefaultsQC();
    ~QVAgentDefaultsQC() override;

    // ["rc", "ft"], a new array on every call.
    void defaultServices(NSmartPtr<NMutableArray>& out) override;
};
