#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"

namespace vmac {

// Fault injection: a service asks check("network.addresses") at each point
// where the real system could fail, and fails with the armed code when the
// point is armed. The points each service offers are listed in
// platform/README.md.
//
// Section "faults": { "<point>": { "code": -1, "times": 1 } }, "times"
// optional (-1, the default, keeps the fault armed for good).
//
// Any thread may arm and check.
class Faults : public Service {
    N_CLASS_NAMED(Faults, "vmac::Faults", Service)
public:
    static constexpr char kSectionName[] = "faults";

    Faults();
    ~Faults() override;

    // The current machine's faults, retained.
    static void current(NSmartPtr<Faults>& out);
    // The armed code of `point` on the current machine, counting one use
    // (0 when the point is not armed).
    static NResult check(const char* point);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // Arms `point` to fail with `code` (< 0) the next `times` checks; -1:
    // every check until cleared.
    void failNext(const char* point, int32_t code, int32_t times = 1);
    void clear(const char* point);
    NResult take(const char* point);
    // How often `point` failed since the machine was loaded.
    uint64_t failures(const char* point);

private:
    struct Armed {
        std::string point;
        int32_t code;
        int32_t times; // -1: for good
        uint64_t failures;
    };
    Armed* find(const char* point);

    NMutexInlineRec m_mutex;
    std::vector<Armed> m_armed;
};

} // namespace vmac
