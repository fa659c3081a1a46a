#include "platform/permissions/Permissions.h"

#include "ZuShared/collections/NArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/events/EventSystem.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(Permissions, Service, 1);

namespace {

constexpr const char* kPermissionNames[kPermissionCount] = {
    "screenRecording",
    "accessibility",
    "microphone",
    "automation",
    "fullDiskAccess",
};

size_t permissionIndex(Permission permission)
{
    return size_t(permission);
}

} // namespace

const char* permissionName(Permission permission)
{
    size_t index = permissionIndex(permission);
    return index < kPermissionCount ? kPermissionNames[index] : "unknown";
}

bool permissionNamed(const std::string& name, Permission& out)
{
    for (size_t i = 0; i < kPermissionCount; ++i) {
        if (name == kPermissionNames[i]) {
            out = Permission(i);
            return true;
        }
    }
    return false;
}

Permissions::Permissions()
{
    m_granted.fill(true);
}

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

bool Permissions::screenRecordingAllowedOrPrompt()
{
    NSmartPtr<Permissions> permissions;
    current(permissions);
    return !permissions || permissions->prompt(Permission::ScreenRecording);
}

NResult Permissions::configure(ScenarioSection& section)
{
    const Permission flags[] = { Permission::ScreenRecording, Permission::Microphone, Permission::Automation,
        Permission::FullDiskAccess };
    for (Permission permission : flags) {
        Fact<bool> granted;
        NResult result = section.readBool(permissionName(permission), granted);
        if (result.failed())
            return result;
        m_granted[permissionIndex(permission)] = granted.source != FactSource::Given || granted.value;
    }
    NSmartPtr<NArray> onRequest;
    NResult result = section.readArray("grantOnRequest", onRequest);
    if (result.failed())
        return result;
    for (uint64_t i = 0; onRequest && i < onRequest->count(); ++i) {
        auto* name = NCast<NString>(onRequest->objectAtIndexNoRetain(i));
        Permission permission {};
        if (!name || !permissionNamed(name->stdString(), permission))
            return ScenarioSection::refuse(section.name() + ".grantOnRequest[" + std::to_string(i) + "]",
                "expected a permission's name");
        m_grantOnRequest[permissionIndex(permission)] = true;
    }
    return NResult {};
}

bool Permissions::isGranted(Permission permission) const
{
    if (permission == Permission::Accessibility) {
        NSmartPtr<EventSystem> events;
        EventSystem::current(events);
        return !events || events->isAccessibilityTrusted();
    }
    size_t index = permissionIndex(permission);
    if (index >= kPermissionCount)
        return false;
    NMutexLocker locker(m_mutex);
    return m_granted[index];
}

void Permissions::setGranted(Permission permission, bool granted)
{
    NLog(kModule, this, 3, "%s %s in the system's settings", permissionName(permission),
        granted ? "granted" : "taken back");
    if (permission == Permission::Accessibility) {
        NSmartPtr<EventSystem> events;
        EventSystem::current(events);
        if (events)
            events->setAccessibilityTrusted(granted);
        return;
    }
    size_t index = permissionIndex(permission);
    if (index >= kPermissionCount)
        return;
    NMutexLocker locker(m_mutex);
    m_granted[index] = granted;
}

bool Permissions::grantsOnRequest(Permission permission) const
{
    size_t index = permissionIndex(permission);
    NMutexLocker locker(m_mutex);
    return index < kPermissionCount && m_grantOnRequest[index];
}

bool Permissions::prompt(Permission permission, const std::string& target)
{
    if (isGranted(permission))
        return true;
    std::string request = permissionName(permission);
    if (!target.empty())
        request += ":" + target;
    bool grants = grantsOnRequest(permission);
    {
        NMutexLocker locker(m_mutex);
        m_requests.push_back(request);
    }
    NLog(kModule, this, 3, "prompt for %s: %s", request.c_str(), grants ? "granted" : "not answered");
    if (grants)
        setGranted(permission, true);
    return false;
}

void Permissions::requestMicrophoneAccess(std::function<void(bool granted)> completion)
{
    prompt(Permission::Microphone);
    bool granted = isGranted(Permission::Microphone);
    if (!completion)
        return;
    DispatchQueue::completions()->async([completion = std::move(completion), granted] { completion(granted); });
}

int32_t Permissions::automationStatus(const std::string&) const
{
    return isGranted(Permission::Automation) ? 0 : kAutomationNotPermitted;
}

int32_t Permissions::sendAppleEvent(const std::string& bundleIdentifier)
{
    return prompt(Permission::Automation, bundleIdentifier) ? 0 : kAutomationNotPermitted;
}

std::vector<std::string> Permissions::requests() const
{
    NMutexLocker locker(m_mutex);
    return m_requests;
}

} // namespace vmac
