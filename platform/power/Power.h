#pragma once

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"

class NArray;

namespace vmac {

// The machine's power: its power sources (batteries, UPS).
//
// Section "power": { "sources": [ description, ... ] }, each description an
// object with the system's keys ("Current Capacity", "Max Capacity",
// "Time to Empty" in minutes, "Is Charging", "Power Source State" such as
// "AC Power" or "Battery Power"), or null for a source the system describes
// not at all. The default is no source (a desktop).
//
// Any thread may ask.
class Power : public Service {
    N_CLASS_NAMED(Power, "vmac::Power", Service)
public:
    static constexpr char kSectionName[] = "power";

    Power();
    ~Power() override;

    static void current(NSmartPtr<Power>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // 0 with a new array of the sources in order (each an NDictionary, or
    // NNull); a negative code when the system gives no power-source
    // information. Fault point "power.sources".
    NResult copyPowerSources(NSmartPtr<NArray>& out);

private:
    NSmartPtr<NArray> m_sources;
};

} // namespace vmac
