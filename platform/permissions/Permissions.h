#pragma once

#include "platform/machine/Machine.h"

namespace vmac {

// The privacy permissions the user granted the host's process. They decide
// behaviour, so they come from the scenario only (never from the real user
// id: tests may run as root).
//
// Section "permissions": { "screenRecording": bool } (default true).
//
// Any thread may ask.
class Permissions : public Service {
    N_CLASS_NAMED(Permissions, "vmac::Permissions", Service)
public:
    static constexpr char kSectionName[] = "permissions";

    Permissions();
    ~Permissions() override;

    static void current(NSmartPtr<Permissions>& out);
    // The current machine's answer; true when the machine has no such service.
    static bool screenRecordingAllowed();

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    bool screenRecording() const { return m_screenRecording; }

private:
    bool m_screenRecording = true;
};

} // namespace vmac
