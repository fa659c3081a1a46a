#include "agent/QVAgentSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/system/NLog.h"
#include "agent/QVAgentDefaultsQC.h"
#include "agent/QVAgentSettingsKeys.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/support/NLogCapture.h"

using agenttest::integer;
using agenttest::propOf;
using agenttest::shown;
using agenttest::str;
using agenttest::text;

namespace {

std::string codeOf(QVAgentSettings* settings)
{
    NSmartPtr<NString> code;
    settings->accessCode(code);
    return text(code);
}

TEST(QVAgentSettings, StoredValueOfAnotherClassHidesNothing)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    settings->setObjectForKey(integer(5), kQVAgentProxyMode);
    settings->setObjectForKey(str("yes"), kQVAgentEnableCloudConnections);
    NSmartPtr<NString> mode;
    settings->proxyMode(mode);
    EXPECT_EQ(text(mode), "none");
    EXPECT_TRUE(settings->boolForKey(kQVAgentEnableCloudConnections));
    // What leaves the agent is the stored value, whatever its class.
    NSmartPtr<NObject> exported;
    settings->exportValueForKey(kQVAgentProxyMode, exported);
    EXPECT_EQ(shown(exported), "NNumber:5");
}

TEST(QVAgentSettings, RemovingAValueBringsTheDefaultBack)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    settings->setIntForKey(3600, kQVAgentAccessCodeExpirationTimeout);
    EXPECT_EQ(settings->accessCodeExpirationTimeout(), 3600);
    settings->setObjectForKey(nullptr, kQVAgentAccessCodeExpirationTimeout);
    EXPECT_EQ(settings->accessCodeExpirationTimeout(), 21600);
    EXPECT_EQ(settings->props()->count(), 0u);
}

TEST(QVAgentSettings, NumbersConvertAsTheAccessorsSay)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    NSmartPtr<NNumber> fraction;
    NNumber::withDouble(2.7, fraction);
    settings->setObjectForKey(fraction, NSTR("x"));
    EXPECT_EQ(settings->intForKey(NSTR("x")), 2);
    EXPECT_EQ(settings->doubleForKey(NSTR("x")), 2.7);
    // A floating value is never a true switch.
    NSmartPtr<NNumber> one;
    NNumber::withDouble(1.0, one);
    settings->setObjectForKey(one, NSTR("x"));
    EXPECT_FALSE(settings->boolForKey(NSTR("x")));
    settings->setObjectForKey(integer(2), NSTR("x"));
    EXPECT_TRUE(settings->boolForKey(NSTR("x")));
    settings->setIntForKey(-7, NSTR("y"));
    NSmartPtr<NNumber> stored;
    settings->props()->getNumber(NSTR("y"), stored);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type(), NNumber::kInt32);
    EXPECT_EQ(stored->intValue(), -7);
}

// The Base64 alias writes the code and is never kept itself.
TEST(QVAgentSettings, CryptedAliasSetsOrRemovesTheCode)
{
    struct Case {
        const char* name;
        NSmartPtr<NObject> value;
        const char* code; // after the call, starting from the code "Kq4821"
    };
    const Case cases[] = {
        { "Base64 of a code", str("QUIxMjM0"), "AB1234" },
        { "padded", str("QUIxMjM0NQ=="), "AB12345" },
        { "a left-over character is ignored", str("QUIxMjM0N"), "AB1234" },
        { "empty text is the empty code", str(""), "" },
        { "outside the alphabet", str("QUIx*jM0"), "null" },
        { "a line break", str("QUIx\nMjM0"), "null" },
        { "not UTF-8", str("/w=="), "null" },
        { "a number", integer(5).get(), "null" },
        { "null", nullptr, "null" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        settings->setObjectForKey(NSTR("Kq4821"), kQVAgentAccessCode);
        settings->setObjectForKey(c.value, kQVAgentAccessCodeCrypted);
        EXPECT_EQ(codeOf(settings), c.code);
        EXPECT_EQ(propOf(settings, kQVAgentAccessCodeCrypted), "null");
    }
}

TEST(QVAgentSettings, ExportedCryptedCodeIsBase64OfUTF8)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    NSmartPtr<NObject> value;
    settings->exportValueForKey(kQVAgentAccessCodeCrypted, value);
    EXPECT_EQ(shown(value), "null");
    settings->setObjectForKey(NSTR("AB1234"), kQVAgentAccessCode);
    settings->exportValueForKey(kQVAgentAccessCodeCrypted, value);
    EXPECT_EQ(shown(value), "NString:QUIxMjM0");
    settings->setObjectForKey(NSTR("k\u00e9y\u20ac"), kQVAgentAccessCode);
    settings->exportValueForKey(kQVAgentAccessCodeCrypted, value);
    EXPECT_EQ(shown(value), "NString:a8OpeeKCrA==");
    // And back again through the alias.
    settings->setObjectForKey(value, kQVAgentAccessCodeCrypted);
    EXPECT_EQ(codeOf(settings), "k\u00e9y\u20ac");
}

TEST(QVAgentSettings, CopyNormalisesTheProxyModeAndSharesValues)
{
    NSmartPtr<QVAgentDefaultsQC> defaults = NMakeObject<QVAgentDefaultsQC>();
    NSmartPtr<QVAgentSettings> original = NMakeObject<QVAgentSettings>(defaults.get());
    original->setObjectForKey(NSTR("system"), kQVAgentProxyMode);
    NSmartPtr<NMutableArray> users;
    NMutableArray::withObject(NSTR("alice"), users);
    original->setObjectForKey(users, kQVAgentTeams);

    NSmartPtr<NObject> copied;
    original->copy(copied);
    QVAgentSettings* copy = NCast<QVAgentSettings>(copied);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, original.get());
    EXPECT_EQ(copy->defaults(), original->defaults());
    EXPECT_NE(copy->props(), original->props());
    EXPECT_EQ(propOf(copy, kQVAgentProxyMode), "NString:none");
    EXPECT_EQ(propOf(original, kQVAgentProxyMode), "NString:system");
    NSmartPtr<NObject> sharedList;
    copy->props()->objectForKey(kQVAgentTeams, sharedList);
    EXPECT_EQ(sharedList.get(), static_cast<NObject*>(users.get()));
    // Changing the copy leaves the original alone.
    copy->setIntForKey(1, kQVAgentAccessCodeMode);
    EXPECT_EQ(original->accessCodeMode(), 0);
}

TEST(QVAgentSettings, EqualityComparesPropsOnly)
{
    NSmartPtr<QVAgentSettings> a = agenttest::freshSettings();
    NSmartPtr<QVAgentSettings> b = agenttest::freshSettings();
    EXPECT_NE(a->defaults(), b->defaults());
    EXPECT_TRUE(a->isEqual(b));
    a->setObjectForKey(NSTR("http"), kQVAgentProxyMode);
    EXPECT_FALSE(a->isEqual(b));
    b->setObjectForKey(NSTR("http"), kQVAgentProxyMode);
    EXPECT_TRUE(NIsEqual(a.get(), b.get()));
    EXPECT_FALSE(a->isEqual(a->props()));
    EXPECT_FALSE(a->isEqual(nullptr));
    NSmartPtr<QVAgentSettings> noDefaults = NMakeObject<QVAgentSettings>(nullptr);
    noDefaults->setObjectForKey(NSTR("http"), kQVAgentProxyMode);
    EXPECT_TRUE(noDefaults->isEqual(a));
}

TEST(QVAgentSettings, AccessCodeRecordRoundTrip)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    QVAgentAccessCodeSettings fresh = settings->accessCodeInfo();
    EXPECT_EQ(fresh.m_mode, 0);
    EXPECT_EQ(fresh.m_expirationTimeout, 21600);
    EXPECT_FALSE(fresh.m_accessCode);
    EXPECT_FALSE(fresh.m_accessCodeHash);
    EXPECT_EQ(fresh.m_lastUpdateTS, 0.0);

    QVAgentAccessCodeSettings info;
    info.m_mode = kQVAccessCodeModeCustom;
    info.m_expirationTimeout = -1;
    info.m_accessCode = str("Kq4821");
    hashAccessCode(info.m_accessCode, info.m_accessCodeHash);
    info.m_lastUpdateTS = 765432100.5;
    settings->setAccessCodeInfo(info);
    QVAgentAccessCodeSettings read = settings->accessCodeInfo();
    EXPECT_EQ(read.m_mode, 1);
    EXPECT_EQ(read.m_expirationTimeout, -1);
    EXPECT_EQ(text(read.m_accessCode), "Kq4821");
    EXPECT_TRUE(NIsEqual(read.m_accessCodeHash, info.m_accessCodeHash));
    EXPECT_EQ(read.m_lastUpdateTS, 765432100.5);

    // A null code or hash removes its key.
    info.m_accessCode = nullptr;
    info.m_accessCodeHash = nullptr;
    settings->setAccessCodeInfo(info);
    EXPECT_EQ(propOf(settings, kQVAgentAccessCode), "null");
    EXPECT_EQ(propOf(settings, kQVAgentAccessCodeHash), "null");
}

TEST(QVAgentSettings, ACLIsAnImmutableCopy)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    NSmartPtr<NMutableArray> users;
    NMutableArray::withObject(NSTR("alice"), users);
    settings->setACL(users);
    users->addObject(NSTR("mallory"));
    NSmartPtr<NObject> stored;
    settings->props()->objectForKey(kQVAgentACL, stored);
    EXPECT_EQ(shown(stored), "NArray:[alice]");
    EXPECT_FALSE(NCast<NMutableArray>(stored));
    settings->setACL(nullptr);
    EXPECT_EQ(propOf(settings, kQVAgentACL), "null");
}

TEST(QVAgentSettings, ValidPorts)
{
    struct Case {
        const char* name;
        NSmartPtr<NObject> value;
        bool valid;
    };
    NSmartPtr<NNumber> fraction;
    NNumber::withDouble(80.9, fraction);
    const Case cases[] = {
        { "absent", nullptr, false },
        { "0", integer(0).get(), false },
        { "1", integer(1).get(), true },
        { "65535", integer(65535).get(), true },
        { "65536", integer(65536).get(), false },
        { "-1", integer(-1).get(), false },
        { "wraps to 1 in 32 bits", integer((int64_t(1) << 32) + 1).get(), false },
        { "a fraction counts by its whole part", fraction.get(), true },
        { "a text", str("80").get(), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        settings->setObjectForKey(c.value, kQVAgentProxyPort);
        EXPECT_EQ(settings->isValidPort(kQVAgentProxyPort), c.valid);
    }
}

TEST(QVAgentSettings, PropsForTheGatewayDropUnusedProxyAndTheCode)
{
    struct Case {
        const char* mode;
        bool proxyKept;
    };
    const Case cases[] = {
        { nullptr, false },
        { "none", false },
        { "system", false },
        { "http", true },
        { "custom", true },
    };
    NString* const proxyKeys[] = { kQVAgentProxyHost, kQVAgentProxyPort, kQVAgentProxyUsername, kQVAgentProxyPassword };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "absent");
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        if (c.mode)
            settings->setObjectForKey(str(c.mode), kQVAgentProxyMode);
        for (NString* key : proxyKeys)
            settings->setObjectForKey(NSTR("x"), key);
        settings->setObjectForKey(NSTR("Kq4821"), kQVAgentAccessCode);
        settings->setObjectForKey(NSTR("abc"), kQVAgentAccessCodeHash);
        settings->setObjectForKey(NSTR("h"), kQVAgentSettingsPasswordHash);

        NSmartPtr<NMutableDictionary> withoutProxy;
        settings->propsWithoutUnusedProxy(withoutProxy);
        NSmartPtr<NMutableDictionary> forGateway;
        settings->propsForGateway(forGateway);
        for (NString* key : proxyKeys) {
            NSmartPtr<NObject> value;
            withoutProxy->objectForKey(key, value);
            EXPECT_EQ(bool(value), c.proxyKept) << key->stdString();
            forGateway->objectForKey(key, value);
            EXPECT_EQ(bool(value), c.proxyKept) << key->stdString();
        }
        NSmartPtr<NObject> value;
        withoutProxy->objectForKey(kQVAgentAccessCode, value);
        EXPECT_TRUE(value);
        forGateway->objectForKey(kQVAgentAccessCode, value);
        EXPECT_FALSE(value);
        forGateway->objectForKey(kQVAgentAccessCodeHash, value);
        EXPECT_FALSE(value);
        forGateway->objectForKey(kQVAgentSettingsPasswordHash, value);
        EXPECT_TRUE(value);
        // The settings themselves keep everything.
        EXPECT_EQ(settings->props()->count(), (c.mode ? 1u : 0u) + 7u);
    }
}

TEST(QVAgentSettings, FirstInvalidKey)
{
    struct Setting {
        NString* key;
        NSmartPtr<NObject> value;
    };
    struct Case {
        const char* name;
        std::vector<Setting> settings;
        const char* invalid;
    };
    NSmartPtr<NNumber> yes;
    NNumber::withBool(true, yes);
    const Case cases[] = {
        { "fresh settings are valid", {}, "null" },
        { "mode of another class", { { kQVAgentAccessCodeMode, str("custom") } }, "kQVAgentAccessCodeMode" },
        { "custom mode without a hash", { { kQVAgentAccessCodeMode, integer(1) } }, "kQVAgentAccessCodeHash" },
        { "custom mode with an empty hash",
            { { kQVAgentAccessCodeMode, integer(1) }, { kQVAgentAccessCodeHash, str("") } }, "kQVAgentAccessCodeHash" },
        { "custom mode with a hash",
            { { kQVAgentAccessCodeMode, integer(1) }, { kQVAgentAccessCodeHash, str("ab") } }, "null" },
        { "disabled mode needs nothing", { { kQVAgentAccessCodeMode, integer(2) } }, "null" },
        { "unknown mode needs nothing", { { kQVAgentAccessCodeMode, integer(7) } }, "null" },
        { "custom proxy without host", { { kQVAgentProxyMode, str("custom") } }, "proxy_host" },
        { "http proxy with an empty host",
            { { kQVAgentProxyMode, str("http") }, { kQVAgentProxyHost, str("") } }, "proxy_host" },
        { "custom proxy without port",
            { { kQVAgentProxyMode, str("custom") }, { kQVAgentProxyHost, str("h") } }, "proxy_port" },
        { "custom proxy on port 0",
            { { kQVAgentProxyMode, str("custom") }, { kQVAgentProxyHost, str("h") }, { kQVAgentProxyPort, integer(0) } },
            "proxy_port" },
        { "complete custom proxy",
            { { kQVAgentProxyMode, str("custom") }, { kQVAgentProxyHost, str("h") },
                { kQVAgentProxyPort, integer(1080) } },
            "null" },
        { "system proxy", { { kQVAgentProxyMode, str("system") } }, "proxy_mode" },
        { "unknown proxy", { { kQVAgentProxyMode, str("socks") } }, "proxy_mode" },
        { "proxy mode of another class reads the default", { { kQVAgentProxyMode, integer(3) } }, "null" },
        { "VNC without port", { { kQVAgentEnableVNC, yes } }, "vncPort" },
        { "VNC with port", { { kQVAgentEnableVNC, yes }, { kQVAgentVNCPort, integer(5900) } }, "null" },
        { "RDP on port 65536", { { kQVAgentEnableRDP, yes }, { kQVAgentRDPPort, integer(65536) } }, "rdpPort" },
        { "RDP off with a bad port", { { kQVAgentRDPPort, integer(0) } }, "null" },
        { "settings password without hash", { { kQVAgentSettingsPasswordType, str("password") } },
            "settings_password_hash" },
        { "settings password with hash",
            { { kQVAgentSettingsPasswordType, str("password") }, { kQVAgentSettingsPasswordHash, str("h") } }, "null" },
        { "admin needs no hash", { { kQVAgentSettingsPasswordType, str("admin") } }, "null" },
        { "direct connections without port", { { kQVAgentEnableDirectConnections, yes } }, "direct_port" },
        { "direct connections with port",
            { { kQVAgentEnableDirectConnections, yes }, { kQVAgentDirectPort, integer(5950) } }, "null" },
        // The rules run in order: the access code before the proxy, the
        // proxy before the services.
        { "order", { { kQVAgentAccessCodeMode, integer(1) }, { kQVAgentProxyMode, str("socks") } },
            "kQVAgentAccessCodeHash" },
        { "order 2", { { kQVAgentEnableVNC, yes }, { kQVAgentProxyMode, str("custom") } }, "proxy_host" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        for (const Setting& s : c.settings)
            settings->setObjectForKey(s.value, s.key);
        NSmartPtr<NString> invalid;
        settings->firstInvalidKey(invalid);
        EXPECT_EQ(text(invalid), c.invalid);
    }

    // Without defaults there is no mode at all.
    NSmartPtr<QVAgentSettings> bare = NMakeObject<QVAgentSettings>(nullptr);
    NSmartPtr<NString> invalid;
    bare->firstInvalidKey(invalid);
    EXPECT_EQ(text(invalid), "kQVAgentAccessCodeMode");
}

TEST(QVAgentSettings, DescriptionOfFreshSettings)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    NSmartPtr<NString> description;
    settings->description(description);
    std::string shownText = text(description);
    EXPECT_EQ(shownText.rfind("<QVAgentSettings:\ndefaults: {", 0), 0u) << shownText;
    EXPECT_NE(shownText.find("\nprops: {\n  settings_password_hash: <REDACTED>}\n\n>"), std::string::npos)
        << shownText;
    EXPECT_EQ(shownText.find("proxy_password"), std::string::npos);
    // The description changed nothing.
    EXPECT_EQ(settings->props()->count(), 0u);
}

// The application logs the settings at start: no secret may reach the log,
// whatever it is stored as.
TEST(QVAgentSettings, LoggedDescriptionHoldsNoSecret)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    NSmartPtr<NString> hash;
    hashAccessCode(NSTR("Zx7391"), hash);
    settings->setObjectForKey(NSTR("Zx7391"), kQVAgentAccessCode);
    settings->setObjectForKey(hash, kQVAgentAccessCodeHash);
    settings->setObjectForKey(NSTR("proxy-secret-word"), kQVAgentProxyPassword);
    settings->setObjectForKey(NSTR("f00dfacef00dface"), kQVAgentSettingsPasswordHash);
    settings->setObjectForKey(NSTR("enrolment-token-42"), kQVAgentConfigToken);
    settings->setObjectForKey(NSTR("proxy-user"), kQVAgentProxyUsername);

    NLogCapture log;
    NLog("QVAgentSettingsTest", nullptr, 2, "settings: %N", settings);
    const std::string& logged = log.text();
    for (const char* secret : { "Zx7391", hash->utf8String(), "proxy-secret-word", "f00dfacef00dface",
             "enrolment-token-42", "WngzMzkx" }) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
    }
    EXPECT_NE(logged.find("kQVAgentAccessCode: <REDACTED>"), std::string::npos) << logged;
    EXPECT_NE(logged.find("proxy_password: <REDACTED>"), std::string::npos) << logged;
    // What is no secret stays readable.
    EXPECT_NE(logged.find("proxy_username: proxy-user"), std::string::npos) << logged;
    // And the settings still hold the real values.
    EXPECT_EQ(codeOf(settings), "Zx7391");
}

} // namespace
