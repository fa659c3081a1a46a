#include "platform/services/ServiceManager.h"

#include <sstream>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"
#include "platform/notifications/DistributedNotifications.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(ServiceManager, Service, 1);

namespace {

const std::vector<std::string> kLoadScreenSharing { "launchctl", "load", "-w",
    "/System/Library/LaunchDaemons/com.apple.screensharing.plist" };
const std::vector<std::string> kUnloadScreenSharing { "launchctl", "unload", "-w",
    "/System/Library/LaunchDaemons/com.apple.screensharing.plist" };
const std::vector<std::string> kAskForPermission { "defaults", "write",
    "/Library/Preferences/com.apple.RemoteManagement.plist", "ScreenSharingReqPermEnabled", "-bool" };

std::vector<std::string> wordsOfLine(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

} // namespace

ServiceManager::ServiceManager() = default;

ServiceManager::~ServiceManager() = default;

void ServiceManager::current(NSmartPtr<ServiceManager>& out)
{
    Machine::service(out);
}

NResult ServiceManager::configure(ScenarioSection& section)
{
    NSmartPtr<NDictionary> jobs;
    NResult result = section.readDictionary("jobs", jobs);
    Fact<NSmartPtr<NString>> policy;
    if (result.ok())
        result = section.readString("authorization", policy);
    if (result.failed())
        return result;
    m_jobs.clear();
    if (!jobs)
        m_jobs[kScreenSharingJobLabel] = false;
    NSmartPtr<NMutableArray> labels;
    if (jobs)
        jobs->allKeys(labels);
    for (uint64_t i = 0; labels && i < labels->count(); ++i) {
        auto* label = NCast<NString>(labels->objectAtIndexNoRetain(i));
        NSmartPtr<NObject> value;
        jobs->objectForKey(label, value);
        auto* enabled = NCast<NNumber>(value);
        std::string where = section.name() + ".jobs." + (label ? label->stdString() : std::string("?"));
        if (!label || !enabled)
            return ScenarioSection::refuse(where, "a job's state is true or false");
        m_jobs[label->stdString()] = enabled->boolValue();
    }
    m_policy = Policy::Grant;
    if (policy.source == FactSource::Given) {
        std::string text = policy.value->stdString();
        if (text == "deny")
            m_policy = Policy::Deny;
        else if (text == "cancel")
            m_policy = Policy::Cancel;
        else if (text != "grant")
            return ScenarioSection::refuse(section.name() + ".authorization", "grant, deny or cancel");
    }
    return NResult {};
}

bool ServiceManager::jobIsEnabled(const char* label)
{
    if (!label)
        return false;
    NMutexLocker locker(m_mutex);
    auto found = m_jobs.find(label);
    return found != m_jobs.end() && found->second;
}

bool ServiceManager::jobSetEnabled(uint64_t authorization, const char* label, bool enabled, std::string& error)
{
    NResult fault = Faults::check("serviceManagement.setEnabled");
    if (fault.failed()) {
        error = "The operation couldn't be completed. (error " + std::to_string(fault.m_code) + ")";
        return false;
    }
    NMutexLocker locker(m_mutex);
    auto held = m_authorizations.find(authorization);
    if (held == m_authorizations.end() || !held->second.count(kModifyDaemonsRight)) {
        error = "The operation couldn't be completed. (not authorized)";
        return false;
    }
    auto job = label ? m_jobs.find(label) : m_jobs.end();
    if (job == m_jobs.end()) {
        error = "The operation couldn't be completed. (no such job)";
        return false;
    }
    job->second = enabled;
    return true;
}

int32_t ServiceManager::askLocked(const std::vector<std::string>& rights, uint32_t flags)
{
    if (rights.empty())
        return kAuthorizationSuccess;
    if (!(flags & kAuthorizationFlagExtendRights))
        return kAuthorizationDenied;
    // Without interaction nobody can type the password.
    if (!(flags & kAuthorizationFlagInteractionAllowed))
        return kAuthorizationDenied;
    switch (m_policy) {
    case Policy::Grant:
        return kAuthorizationSuccess;
    case Policy::Deny:
        return kAuthorizationDenied;
    case Policy::Cancel:
        return kAuthorizationCanceled;
    }
    return kAuthorizationDenied;
}

int32_t ServiceManager::authorizationCreate(const std::vector<std::string>& rights, uint32_t flags,
    uint64_t* outAuthorization)
{
    if (!outAuthorization)
        return kAuthorizationInvalidSet;
    NResult fault = Faults::check("authorization.create");
    if (fault.failed())
        return fault.m_code;
    NMutexLocker locker(m_mutex);
    if (m_authorizations.size() >= kMostAuthorizations)
        return kAuthorizationDenied;
    int32_t status = askLocked(rights, flags);
    if (status != kAuthorizationSuccess)
        return status;
    uint64_t id = m_nextAuthorization++;
    m_authorizations[id] = std::set<std::string>(rights.begin(), rights.end());
    *outAuthorization = id;
    return kAuthorizationSuccess;
}

int32_t ServiceManager::authorizationCopyRights(uint64_t authorization, const std::vector<std::string>& rights,
    uint32_t flags)
{
    NResult fault = Faults::check("authorization.copyRights");
    if (fault.failed())
        return fault.m_code;
    NMutexLocker locker(m_mutex);
    auto held = m_authorizations.find(authorization);
    if (held == m_authorizations.end())
        return kAuthorizationInvalidRef;
    std::vector<std::string> missing;
    for (const std::string& right : rights) {
        if (!held->second.count(right))
            missing.push_back(right);
    }
    int32_t status = askLocked(missing, flags);
    if (status == kAuthorizationSuccess)
        held->second.insert(missing.begin(), missing.end());
    return status;
}

int32_t ServiceManager::authorizationFree(uint64_t authorization)
{
    NMutexLocker locker(m_mutex);
    return m_authorizations.erase(authorization) ? kAuthorizationSuccess : kAuthorizationInvalidRef;
}

int32_t ServiceManager::executeWithPrivileges(uint64_t authorization, const char* program,
    const std::vector<std::string>& arguments)
{
    if (!program || program[0] != '/')
        return kAuthorizationInvalidSet;
    NResult fault = Faults::check("authorization.execute");
    if (fault.failed())
        return fault.m_code;
    NMutexLocker locker(m_mutex);
    auto held = m_authorizations.find(authorization);
    if (held == m_authorizations.end())
        return kAuthorizationInvalidRef;
    if (!held->second.count(kAdminRight))
        return kAuthorizationDenied;
    m_launches.push_back(PrivilegedLaunch { program, arguments });
    NLog(kModule, this, kNLogLevelDebug, "privileged launch of %s with %zu arguments", program, arguments.size());
    if (std::string(program) != "/bin/sh" || arguments.size() != 2 || arguments[0] != "-c")
        return kAuthorizationSuccess;
    std::istringstream script(arguments[1]);
    std::string line;
    while (std::getline(script, line))
        applyCommandLocked(wordsOfLine(line));
    return kAuthorizationSuccess;
}

void ServiceManager::applyCommandLocked(const std::vector<std::string>& words)
{
    if (words == kLoadScreenSharing || words == kUnloadScreenSharing) {
        m_jobs[kScreenSharingJobLabel] = words == kLoadScreenSharing;
        return;
    }
    if (words.size() == kAskForPermission.size() + 1
        && std::equal(kAskForPermission.begin(), kAskForPermission.end(), words.begin())) {
        const std::string& value = words.back();
        m_requestsPermission = value == "true" || value == "yes" || value == "1";
    }
}

std::vector<ServiceManager::PrivilegedLaunch> ServiceManager::privilegedLaunches()
{
    NMutexLocker locker(m_mutex);
    return m_launches;
}

bool ServiceManager::screenSharingRequestsPermission()
{
    NMutexLocker locker(m_mutex);
    return m_requestsPermission;
}

size_t ServiceManager::authorizationCount()
{
    NMutexLocker locker(m_mutex);
    return m_authorizations.size();
}

bool ServiceManager::switchJobAsSettingsDo(const char* label, bool enabled)
{
    {
        NMutexLocker locker(m_mutex);
        auto job = label ? m_jobs.find(label) : m_jobs.end();
        if (job == m_jobs.end())
            return false;
        job->second = enabled;
    }
    NSmartPtr<DistributedNotifications> center;
    DistributedNotifications::current(center);
    if (!center)
        return true;
    NSmartPtr<NMutableDictionary> userInfo;
    NMutableDictionary::create(userInfo);
    userInfo->setBoolForKey(enabled, NSTR("state"));
    center->post(kInternetServiceStateNotification, label, userInfo);
    return true;
}

void ServiceManager::setPolicyForTesting(Policy policy)
{
    NMutexLocker locker(m_mutex);
    m_policy = policy;
}

} // namespace vmac
