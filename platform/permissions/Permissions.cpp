#include "platform/permissions/Permissions.h"

#include "ZuShared/object/NClassFactory.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(Permissions, Service, 1);

Permissions::Permissions() = default;

Permissions::~Permissions() = default;

void Permissions::current(NSmartPtr<Permissions>& out)
{
    Machine::service(out);
}

bool Permissions::screenRecordingAllowed()
{
    NSmartPtr<Permissions> permissions;
    current(permissions);
    return !permissions || permissions->screenRecording();
}

NResult Permissions::configure(ScenarioSection& section)
{
    Fact<bool> screenRecording;
    NResult result = section.readBool("screenRecording", screenRecording);
    if (result.failed())
        return result;
    m_screenRecording = screenRecording.source != FactSource::Given || screenRecording.value;
    return NResult {};
}

} // namespace vmac
