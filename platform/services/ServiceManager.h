#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"

namespace vmac {

// Authorization statuses, numbered like the system's.
enum : int32_t {
    kAuthorizationSuccess = 0,
    kAuthorizationInvalidSet = -60001,
    kAuthorizationInvalidRef = -60002,
    kAuthorizationDenied = -60005,
    kAuthorizationCanceled = -60006,
    kAuthorizationToolExecuteFailure = -60031,
};

// Authorization flags.
enum : uint32_t {
    kAuthorizationFlagInteractionAllowed = 1,
    kAuthorizationFlagExtendRights = 2,
    kAuthorizationFlagPartialRights = 4,
    kAuthorizationFlagPreAuthorize = 16,
};

// The launchd job of the built-in screen-sharing service, and the right to
// switch system jobs.
constexpr char kScreenSharingJobLabel[] = "com.apple.screensharing";
constexpr char kModifyDaemonsRight[] = "com.apple.ServiceManagement.daemons.modify";
constexpr char kAdminRight[] = "system.privilege.admin";
// Posted (distributed) by the system's settings when a sharing service was
// switched, with the job label as object and {"state": bool}.
constexpr char kInternetServiceStateNotification[] = "com.apple.InternetServiceStateDidChangeNotification";

// The system's service manager and authorization services: which launchd
// jobs are enabled, switching them with an authorization that holds the
// right, and running a program with administrator rights.
//
// Whether a person grants the rights asked for (by typing an
// administrator's password) is the scenario's "authorization" policy:
// "grant", "deny" or "cancel". A privileged program is never run: its path
// and arguments are recorded, and the shell command lines that switch the
// screen-sharing service are applied to the job's state.
//
// Section "serviceManagement":
//   { "jobs": { label: enabled }, "authorization": "grant" | "deny" | "cancel" }
// Default: the screen-sharing job, disabled; rights granted.
//
// Fault points: "authorization.create", "authorization.copyRights",
// "authorization.execute" (the armed code as status), "serviceManagement.setEnabled"
// (the switch fails with an error).
//
// Any thread may call.
class ServiceManager : public Service {
    N_CLASS_NAMED(ServiceManager, "vmac::ServiceManager", Service)
public:
    static constexpr char kSectionName[] = "serviceManagement";
    static constexpr size_t kMostAuthorizations = 256;

    enum class Policy { Grant, Deny, Cancel };

    struct PrivilegedLaunch {
        std::string program;
        std::vector<std::string> arguments;
    };

    ServiceManager();
    ~ServiceManager() override;

    static void current(NSmartPtr<ServiceManager>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // Whether the job is known and enabled.
    bool jobIsEnabled(const char* label);
    // Switches a known job when the authorization holds kModifyDaemonsRight;
    // false with the error's text otherwise.
    bool jobSetEnabled(uint64_t authorization, const char* label, bool enabled, std::string& error);

    // A new authorization holding `rights` (none: an empty one); asking for
    // rights needs kAuthorizationFlagExtendRights and the person's consent.
    int32_t authorizationCreate(const std::vector<std::string>& rights, uint32_t flags, uint64_t* outAuthorization);
    // Adds the rights to an authorization (already held: at once).
    int32_t authorizationCopyRights(uint64_t authorization, const std::vector<std::string>& rights, uint32_t flags);
    int32_t authorizationFree(uint64_t authorization);
    // "Runs" `program` as root: needs kAdminRight; records the launch and
    // applies the known screen-sharing commands of a "/bin/sh -c" launch.
    int32_t executeWithPrivileges(uint64_t authorization, const char* program,
        const std::vector<std::string>& arguments);

    std::vector<PrivilegedLaunch> privilegedLaunches();
    // The screen-sharing service's "ask for permission" preference.
    bool screenSharingRequestsPermission();
    size_t authorizationCount();

    // What a person does in the system's settings: switches the job and
    // posts kInternetServiceStateNotification about it. False for an
    // unknown job.
    bool switchJobAsSettingsDo(const char* label, bool enabled);
    void setPolicyForTesting(Policy policy);

private:
    int32_t askLocked(const std::vector<std::string>& rights, uint32_t flags);
    // Applies one command line of a shell script run as root.
    void applyCommandLocked(const std::vector<std::string>& words);

    NMutexInlineRec m_mutex;
    std::map<std::string, bool> m_jobs;
    Policy m_policy = Policy::Grant;
    std::map<uint64_t, std::set<std::string>> m_authorizations;
    uint64_t m_nextAuthorization = 1;
    std::vector<PrivilegedLaunch> m_launches;
    bool m_requestsPermission = false;
};

} // namespace vmac
