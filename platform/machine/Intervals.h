#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"

namespace vmac {

// Intervals a test shortens in a program it starts, where it has no other
// hand on the program's timers (a test's knob, not the system's): section
// "intervals": { "<name>": seconds }. The names the programs read are
// listed in platform/README.md.
//
// Any thread may read.
class Intervals : public Service {
    N_CLASS_NAMED(Intervals, "vmac::Intervals", Service)
public:
    static constexpr char kSectionName[] = "intervals";

    Intervals();
    ~Intervals() override;

    // The current machine's interval `name` in seconds, or `fallback` when
    // the scenario sets none.
    static double seconds(const char* name, double fallback);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

private:
    NMutexInlineRec m_mutex;
    std::vector<std::pair<std::string, double>> m_values;
};

} // namespace vmac
