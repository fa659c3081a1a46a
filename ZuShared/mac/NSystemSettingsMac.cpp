#include "ZuShared/mac/NSystemSettingsMac.h"

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/notifications/DistributedNotifications.h"
#include "platform/services/ServiceManager.h"

#define kModule "SystemSettings"

N_REGISTER_CLASS_NAME(NSystemSettingsMac);

namespace {

constexpr uint32_t kCreateFlags = vmac::kAuthorizationFlagInteractionAllowed | vmac::kAuthorizationFlagExtendRights;
constexpr uint32_t kAdminFlags = kCreateFlags | vmac::kAuthorizationFlagPreAuthorize;

void currentServiceManager(NSmartPtr<vmac::ServiceManager>& out)
{
    vmac::ServiceManager::current(out);
}

} // namespace

NSystemSettingsMac::NSystemSettingsMac()
{
    m_serviceEnabled = isScreenSharingEnabled();
    vmac::DistributedNotifications::current(m_center);
    if (!m_center)
        return;
    (void)m_center->addObserver(this, &NSystemSettingsMac::serviceStateChanged, kServiceStateNotification,
        kScreenSharingLabel);
    (void)m_center->addObserver(this, &NSystemSettingsMac::securityChanged, kSecurityNotification, nullptr);
}

NSystemSettingsMac::~NSystemSettingsMac()
{
    freeAuthorization();
    // Waits for a delivery to this object under way on another thread.
    if (m_center)
        m_center->removeObserver(this, nullptr);
}

void NSystemSettingsMac::sharedInstance(NSmartPtr<NSystemSettingsMac>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

bool NSystemSettingsMac::isScreenSharingEnabled()
{
    NSmartPtr<vmac::ServiceManager> services;
    currentServiceManager(services);
    return services && services->jobIsEnabled(kScreenSharingLabel);
}

void NSystemSettingsMac::serviceStateChanged(vmac::DistributedNotifications*, const void* observer, const char*,
    NDictionary*)
{
    const_cast<NSystemSettingsMac*>(static_cast<const NSystemSettingsMac*>(observer))->onServiceState();
}

void NSystemSettingsMac::securityChanged(vmac::DistributedNotifications*, const void* observer, const char*,
    NDictionary*)
{
    const_cast<NSystemSettingsMac*>(static_cast<const NSystemSettingsMac*>(observer))->onSecurity();
}

void NSystemSettingsMac::onServiceState()
{
    if (m_ignoreNextService) {
        NLog(kModule, this, kNLogLevelDebug, "ignoring.");
        m_ignoreNextService = false;
        return;
    }
    bool enabled = isScreenSharingEnabled();
    if (enabled == m_serviceEnabled)
        return;
    m_serviceEnabled = enabled;
    NLog(kModule, this, kNLogLevelDebug, "SS service state changed to %d.", int(enabled));
    NSmartPtr<NSystemSettingsMac> protectedThis(this);
    m_serviceListeners.invoke();
}

void NSystemSettingsMac::onSecurity()
{
    if (!m_ignoreNextSecurity)
        return;
    NLog(kModule, this, kNLogLevelDebug, "ignoring.");
    m_ignoreNextSecurity = false;
}

void NSystemSettingsMac::postStateNotifications(bool state)
{
    if (!m_center)
        return;
    m_center->post(kSecurityNotification, nullptr, nullptr);
    NSmartPtr<NMutableDictionary> userInfo;
    NMutableDictionary::create(userInfo);
    userInfo->setBoolForKey(state, NSTR("state"));
    m_center->post(kServiceStateNotification, kScreenSharingLabel, userInfo);
}

NResult NSystemSettingsMac::setScreenSharingEnabled(bool enabled)
{
    NSmartPtr<vmac::ServiceManager> services;
    currentServiceManager(services);
    if (!services)
        return NResult { -1 };
    uint64_t authorization = 0;
    int32_t status = services->authorizationCreate({ vmac::kModifyDaemonsRight }, kCreateFlags, &authorization);
    if (status != vmac::kAuthorizationSuccess) {
        NLog(kModule, this, kNLogLevelWarn, "AuthorizationCreate error %d.", status);
        return NResult { -1 };
    }
    std::string error;
    bool switched = services->jobSetEnabled(authorization, kScreenSharingLabel, enabled, error);
    // Freed on both paths: a failed switch does not keep the rights around.
    (void)services->authorizationFree(authorization);
    if (!switched) {
        NLog(kModule, this, kNLogLevelInfo, "SMJobSetEnabled error: [%s]", error.empty() ? "NULL" : error.c_str());
        return NResult { -1 };
    }
    postStateNotifications(enabled);
    return NResult {};
}

NResult NSystemSettingsMac::enableScreenSharingAsRoot()
{
    NSmartPtr<NString> command;
    NString::withUTF8String(kEnableScreenSharingCommand, command);
    NResult result = runAsRoot(command);
    // Nothing was switched, so nothing is announced.
    if (result.m_code < 0)
        return result;
    m_ignoreNextService = true;
    m_ignoreNextSecurity = true;
    postStateNotifications(true);
    return NResult {};
}

NResult NSystemSettingsMac::runAsRoot(NString* command)
{
    if (!command)
        return NResult { -1 };
    if (acquireAdminRights().m_code < 0)
        return NResult { -1 };
    NSmartPtr<vmac::ServiceManager> services;
    currentServiceManager(services);
    if (!services)
        return NResult { -1 };
    // The command line is one argument of the shell, never text pasted into
    // a script, so its quotes cannot end anything early.
    int32_t status = services->executeWithPrivileges(m_authorization, "/bin/sh", { "-c", command->stdString() });
    if (status != vmac::kAuthorizationSuccess) {
        NLog(kModule, this, kNLogLevelWarn, "AuthorizationExecuteWithPrivileges error %d.", status);
        return NResult { -1 };
    }
    return NResult {};
}

NResult NSystemSettingsMac::acquireAdminRights()
{
    NSmartPtr<vmac::ServiceManager> services;
    currentServiceManager(services);
    if (!services)
        return NResult { -1 };
    const std::vector<std::string> rights { vmac::kAdminRight };
    if (m_authorization) {
        if (services->authorizationCopyRights(m_authorization, rights, kAdminFlags) == vmac::kAuthorizationSuccess)
            return NResult {};
        freeAuthorization();
    }
    uint64_t authorization = 0;
    int32_t status = services->authorizationCreate({}, kCreateFlags, &authorization);
    if (status != vmac::kAuthorizationSuccess) {
        NLog(kModule, this, kNLogLevelDebug, "AuthorizationCreate error %d.", status);
        return NResult { -1 };
    }
    status = services->authorizationCopyRights(authorization, rights, kAdminFlags);
    if (status != vmac::kAuthorizationSuccess) {
        NLog(kModule, this, kNLogLevelDebug, "AuthorizationCopyRights error %d.", status);
        (void)services->authorizationFree(authorization);
        return NResult { -1 };
    }
    m_authorization = authorization;
    return NResult {};
}

void NSystemSettingsMac::freeAuthorization()
{
    if (!m_authorization)
        return;
    NSmartPtr<vmac::ServiceManager> services;
    currentServiceManager(services);
    if (services)
        (void)services->authorizationFree(m_authorization);
    m_authorization = 0;
}
