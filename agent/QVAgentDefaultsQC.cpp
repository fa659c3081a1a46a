#include "agent/QVAgentDefaultsQC.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "agent/QVAgentSettingsKeys.h"

// The addresses come from the build, so that every program and test of one
// build agrees on them.
#if !defined(ZU_GATEWAY_URL) || !defined(ZU_APPCAST_URL) || !defined(ZU_MANUAL_UPDATE_URL)
#error "the build defines the built-in addresses"
#endif

namespace {

void setDefaultNumber(NMutableDictionary* defaults, int64_t value, NString* key)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt64(value, number);
    defaults->setObjectForKey(number, key);
}

void setDefaultText(NMutableDictionary* defaults, const char* value, NString* key)
{
    NSmartPtr<NString> text;
    NString::withCString(value, text);
    defaults->setObjectForKey(text, key);
}

} // namespace

QVAgentDefaultsQC::QVAgentDefaultsQC()
{
    NMutableDictionary::create(m_defaultsDictionary);
    NMutableDictionary* defaults = m_defaultsDictionary.get();

    NString* const offByDefault[] = {
        kQVAgentLocationReporting,
        kQVAgentSystemReporting,
        kQVAgentSettingSystemActions,
        kQVAgentSettingRemoteConsole,
        kQVAgentSettingScreenshot,
        kQVAgentSettingChat,
        kQVAgentSettingAutoUpdate,
        kQVAgentAllowTrustedWithoutAuth,
        kQVAgentDisableUDP,
        kQVAgentDisableLocalTCP,
        kQVAgentPublishBonjour,
        kQVAgentForceSingleKobaSession,
        kQVAgentLockScreenOnConsoleSessionDisconnect,
        kQVAgentDisableOpenCL,
        kQVAgentDisableHWH264,
        kQVAgentDisableDD,
        kQVAgentDisableDemoforge,
        kQVAgentHideTrayIconIfNotControlled,
        kQVAgentAskUserOnScreenshot,
        kQVAgentTrackLastLoggedOnUser,
        kQVAgentDisableClipboardSynchronization,
    };
    for (NString* key : offByDefault)
        defaults->setBoolForKey(false, key);

    NString* const onByDefault[] = {
        kQVAgentSettingQVP2,
        kQVAgentSettingQVPFT,
        kQVAgentEnableCloudConnections,
        kQVAgentAllowAskForKobaOrFT,
        kQVAgentAllowHubSettingsUpdate,
        kQVAgentEnableScreenSharing,
        kQVAgentEnableConnectionInformer,
        kQVAgentCheckForUpdatesAutomatically,
        kQVAgentCheckOnStartupIfCADEnabled,
    };
    for (NString* key : onByDefault)
        defaults->setBoolForKey(true, key);

    setDefaultNumber(defaults, 0, kQVAgentAccessCodeMode);
    setDefaultNumber(defaults, 21600, kQVAgentAccessCodeExpirationTimeout);
    setDefaultNumber(defaults, 0, kQVAgentAccessCodeLastUpdateTS);
    setDefaultNumber(defaults, 21600, kQVAgentSettingAppcastCheckInterval);
    setDefaultNumber(defaults, 60, kQVAgentKobaSessionReconnectTimeout);

    defaults->setObjectForKey(kQVAgentProxyModeNone, kQVAgentProxyMode);
    defaults->setObjectForKey(NSTR("none"), kQVAgentSettingsPasswordType);
    setDefaultText(defaults, ZU_GATEWAY_URL, kQVAgentSettingGSURL1New);
    setDefaultText(defaults, ZU_APPCAST_URL, kQVAgentSettingAppcastURL);
    setDefaultText(defaults, ZU_MANUAL_UPDATE_URL, kQVAgentSettingManualUpdateURL);
}

QVAgentDefaultsQC::~QVAgentDefaultsQC() = default;

void QVAgentDefaultsQC::defaultServices(NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    out->addObject(NSTR("rc"));
    out->addObject(NSTR("ft"));
}
