#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"

namespace vmac {

// The privacy permissions a person grants an application in the system's
// settings.
enum class Permission : uint8_t {
    ScreenRecording,
    Accessibility,
    Microphone,
    Automation,
    FullDiskAccess,
};
constexpr size_t kPermissionCount = 5;

// "screenRecording", "accessibility", "microphone", "automation",
// "fullDiskAccess": the names the scenario and the request record use.
const char* permissionName(Permission permission);
// False for a name that is none of those.
bool permissionNamed(const std::string& name, Permission& out);

// The system's answer to an application that may not send Apple events to
// another one (the person has not allowed the automation).
constexpr int32_t kAutomationNotPermitted = -1743;

// The privacy permissions the person granted the host's process, and the
// system's prompts that ask for them. They decide behaviour, so they come
// from the scenario only (never from the real user id: tests may run as
// root). Accessibility is the event system's trust (section "events",
// "accessibilityTrusted"); this service reads and changes it there.
//
// Section "permissions":
//   { "screenRecording": bool, "microphone": bool, "automation": bool,
//     "fullDiskAccess": bool (each true by default),
//     "grantOnRequest": [ name, ... ] (the permissions the person grants
//       when the system asks: a prompt records the request, then grants) }
//
// A prompt shows only for a permission not granted yet; it is recorded
// (requests()) whether or not the person then grants it, and the call that
// caused it gets the answer as it stood before (the person answers the
// prompt later). setGranted is the person switching the permission in the
// system's settings.
//
// Any thread may ask; one mutex guards the state.
class Permissions : public Service {
    N_CLASS_NAMED(Permissions, "vmac::Permissions", Service)
public:
    static constexpr char kSectionName[] = "permissions";

    Permissions();
    ~Permissions() override;

    static void current(NSmartPtr<Permissions>& out);
    // The current machine's answer; true when the machine has no such service.
    static bool screenRecordingAllowed();
    // What capture calls that need the permission do (a display stream
    // made, the shareable content asked for): without the permission the
    // system prompts. Answers whether the permission was there.
    static bool screenRecordingAllowedOrPrompt();

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    bool screenRecording() const { return isGranted(Permission::ScreenRecording); }
    bool isGranted(Permission permission) const;
    void setGranted(Permission permission, bool granted);
    bool grantsOnRequest(Permission permission) const;

    // The system's prompt for the permission (`target`: the application an
    // automation request names). Answers whether it was granted before.
    bool prompt(Permission permission, const std::string& target = std::string());
    // The accessibility trust check with its prompt option set.
    bool promptForAccessibility() { return prompt(Permission::Accessibility); }
    // The microphone's authorisation request: prompts when not granted,
    // and calls `completion` with the answer on the system's completion
    // queue (another thread), never inside this call.
    void requestMicrophoneAccess(std::function<void(bool granted)> completion);
    // Whether the host may automate the application of that bundle
    // identifier, without asking: 0, or kAutomationNotPermitted.
    int32_t automationStatus(const std::string& bundleIdentifier) const;
    // Sends an Apple event to the application: prompts when the permission
    // is missing; 0, or kAutomationNotPermitted (as it stood before).
    int32_t sendAppleEvent(const std::string& bundleIdentifier);

    // The prompts shown so far, oldest first: the permission's name, with
    // ":" and the target for automation ("automation:com.apple.finder").
    std::vector<std::string> requests() const;

private:
    mutable NMutexInlineRec m_mutex;
    std::array<bool, kPermissionCount> m_granted {};
    std::array<bool, kPermissionCount> m_grantOnRequest {};
    std::vector<std::string> m_requests;
};

} // namespace vmac
