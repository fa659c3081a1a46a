#include "agent/QVAgentDefaultsQC.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NURL.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "tests/agent/AgentSettingsTestSupport.h"

using agenttest::shown;

namespace {

// Every key with a built-in value, read back through a fresh settings
// object, with the class the defaults hold it in.
TEST(QVAgentDefaultsQC, EveryDefaultReadsThroughFreshSettings)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    struct Case {
        NString* key;
        const char* expected;
    };
    const Case cases[] = {
        { kQVAgentLocationReporting, "NNumber:false" },
        { kQVAgentSystemReporting, "NNumber:false" },
        { kQVAgentSettingSystemActions, "NNumber:false" },
        { kQVAgentSettingRemoteConsole, "NNumber:false" },
        { kQVAgentSettingScreenshot, "NNumber:false" },
        { kQVAgentSettingChat, "NNumber:false" },
        { kQVAgentSettingAutoUpdate, "NNumber:false" },
        { kQVAgentSettingQVP2, "NNumber:true" },
        { kQVAgentSettingQVPFT, "NNumber:true" },
        { kQVAgentAllowTrustedWithoutAuth, "NNumber:false" },
        { kQVAgentAccessCodeMode, "NNumber:0" },
        { kQVAgentAccessCodeExpirationTimeout, "NNumber:21600" },
        { kQVAgentAccessCodeLastUpdateTS, "NNumber:0" },
        { kQVAgentSettingAppcastCheckInterval, "NNumber:21600" },
        { kQVAgentProxyMode, "NString:none" },
        { kQVAgentSettingsPasswordType, "NString:none" },
        { kQVAgentEnableCloudConnections, "NNumber:true" },
        { kQVAgentDisableUDP, "NNumber:false" },
        { kQVAgentDisableLocalTCP, "NNumber:false" },
        { kQVAgentPublishBonjour, "NNumber:false" },
        { kQVAgentForceSingleKobaSession, "NNumber:false" },
        { kQVAgentKobaSessionReconnectTimeout, "NNumber:60" },
        { kQVAgentLockScreenOnConsoleSessionDisconnect, "NNumber:false" },
        { kQVAgentAllowAskForKobaOrFT, "NNumber:true" },
        { kQVAgentAllowHubSettingsUpdate, "NNumber:true" },
        { kQVAgentDisableOpenCL, "NNumber:false" },
        { kQVAgentDisableHWH264, "NNumber:false" },
        { kQVAgentDisableDD, "NNumber:false" },
        { kQVAgentDisableDemoforge, "NNumber:false" },
        { kQVAgentEnableScreenSharing, "NNumber:true" },
        { kQVAgentEnableConnectionInformer, "NNumber:true" },
        { kQVAgentCheckForUpdatesAutomatically, "NNumber:true" },
        { kQVAgentCheckOnStartupIfCADEnabled, "NNumber:true" },
        { kQVAgentHideTrayIconIfNotControlled, "NNumber:false" },
        { kQVAgentAskUserOnScreenshot, "NNumber:false" },
        { kQVAgentTrackLastLoggedOnUser, "NNumber:false" },
        { kQVAgentDisableClipboardSynchronization, "NNumber:false" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key->stdString());
        NSmartPtr<NObject> value;
        settings->exportValueForKey(c.key, value);
        EXPECT_EQ(shown(value), c.expected);
    }

    // Numbers are integers, booleans the shared numbers.
    NSmartPtr<NNumber> timeout;
    settings->numberForKey(kQVAgentAccessCodeExpirationTimeout, timeout);
    ASSERT_TRUE(timeout);
    EXPECT_TRUE(timeout->isInteger());
    NSmartPtr<NNumber> sharedTrue;
    NNumber::withBool(true, sharedTrue);
    NSmartPtr<NNumber> qvp;
    settings->numberForKey(kQVAgentSettingQVP2, qvp);
    EXPECT_EQ(qvp.get(), sharedTrue.get());

    // The typed shortcuts agree.
    NSmartPtr<NString> proxy;
    settings->proxyMode(proxy);
    EXPECT_EQ(agenttest::text(proxy), "none");
    EXPECT_EQ(settings->accessCodeExpirationTimeout(), 21600);
    EXPECT_EQ(settings->accessCodeMode(), 0);
    EXPECT_TRUE(settings->boolForKey(kQVAgentEnableCloudConnections));
    EXPECT_EQ(settings->intForKey(kQVAgentKobaSessionReconnectTimeout), 60);
}

TEST(QVAgentDefaultsQC, KeysWithoutDefaultsReadAsAbsent)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    NString* const absent[] = {
        kQVAgentShouldStart,
        kQVAgentACL,
        kQVAgentTeams,
        kQVAgentServices,
        kQVAgentEnableVNC,
        kQVAgentEnableRDP,
        kQVAgentVNCPort,
        kQVAgentRDPPort,
        kQVAgentAccessCode,
        kQVAgentAccessCodeHash,
        kQVAgentConfigVersion,
        kQVAgentConfigToken,
        kQVAgentProxyHost,
        kQVAgentProxyPort,
        kQVAgentProxyUsername,
        kQVAgentProxyPassword,
        kQVAgentSettingsPasswordHash,
        kQVAgentEnableDirectConnections,
        kQVAgentAllowDirectKobaRC,
        kQVAgentAllowDirectKobaFT,
        kQVAgentAllowDirectTCP,
        kQVAgentAllowDirectUDP,
        kQVAgentDirectPort,
        kQVAgentDirectPublishBonjour,
        kQVAgentDirectWhitelistAddrs,
        kQVAgentDirectBlacklistAddrs,
        kQVAgentListenUDPPorts,
        kQVAgentListenTCPPorts,
        kQVAgentAdditionalCandidates,
        kQVAgentAllowKobaSessionCreation,
        kQVAgentAllowAdminConnectAnyKobaSession,
        kQVAgentIsPolicyDeployed,
        kQVAgentIsPolicyEnabled,
        kQVAgentLastImportedDigest,
        kQVAgentAccessCodeCrypted,
    };
    for (NString* key : absent) {
        SCOPED_TRACE(key->stdString());
        NSmartPtr<NObject> value;
        settings->exportValueForKey(key, value);
        EXPECT_FALSE(value);
        EXPECT_FALSE(settings->boolForKey(key));
        EXPECT_EQ(settings->intForKey(key), 0);
        EXPECT_EQ(settings->doubleForKey(key), 0.0);
    }
}

// The built-in addresses are HTTPS addresses on reserved names that resolve
// nowhere.
TEST(QVAgentDefaultsQC, BuiltInAddressesAreHTTPSOnReservedNames)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    for (NString* key : { kQVAgentSettingGSURL1New, kQVAgentSettingAppcastURL, kQVAgentSettingManualUpdateURL }) {
        SCOPED_TRACE(key->stdString());
        NSmartPtr<NString> address;
        settings->stringForKey(key, address);
        ASSERT_TRUE(address);
        NSmartPtr<NURL> url;
        NURL::withString(address, url);
        ASSERT_TRUE(url);
        NSmartPtr<NString> scheme;
        NSmartPtr<NString> host;
        url->scheme(scheme);
        url->host(host);
        EXPECT_EQ(agenttest::text(scheme), "https");
        EXPECT_TRUE(host && host->hasSuffix(NSTR(".invalid"))) << agenttest::text(host);
    }
}

TEST(QVAgentDefaultsQC, DefaultServicesAreANewArrayEachTime)
{
    NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
    NSmartPtr<NMutableArray> first;
    defaults->defaultServices(first);
    EXPECT_EQ(shown(first), "NArray:[rc, ft]");
    first->removeAllObjects();
    first->addObject(NSTR("vnc"));
    NSmartPtr<NMutableArray> second;
    defaults->defaultServices(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(shown(second), "NArray:[rc, ft]");
}

TEST(QVAgentDefaultsQC, CastsByName)
{
    NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
    EXPECT_STREQ(defaults->className(), "QVAgentDefaultsQC");
    EXPECT_EQ(NCast<QVAgentDefaultsQC>(defaults), defaults.get());
    EXPECT_EQ(NCast<NObject>(defaults), static_cast<NObject*>(defaults.get()));
    MQVAgentDefaults* interface = NCast<MQVAgentDefaults>(defaults);
    ASSERT_TRUE(interface);
    EXPECT_EQ(interface->primaryObject(), static_cast<NObject*>(defaults.get()));
    EXPECT_EQ(interface->defaultsDictionary(), defaults->defaultsDictionary());
    // The settings keep the defaults alive through the interface.
    NSmartPtr<QVAgentSettings> settings = NMakeObject<QVAgentSettings>(interface);
    int32_t held = defaults->retainCount();
    settings = nullptr;
    EXPECT_EQ(defaults->retainCount(), held - 1);
}

} // namespace
