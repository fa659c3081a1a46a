#include "agent/QVASettingsManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVAgentAccessCodeSettings.h"
#include "agent/QVAgentPrefs.h"
#include "agent/QVAgentSettingsKeys.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

namespace {

using namespace agenttest;

NSmartPtr<NData> iniBytes(const std::string& text)
{
    NSmartPtr<NData> data;
    NData::withBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), data);
    return data;
}

std::string asText(NData* data)
{
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : std::string();
}

NSmartPtr<NMutableArray> gatewaySchema()
{
    NSmartPtr<NMutableArray> schema;
    QVAgentPrefs::schema(kQVAgentPrefsVariantFull, true, schema);
    return schema;
}

NSmartPtr<NMutableArray> fullSchema()
{
    NSmartPtr<NMutableArray> schema;
    QVAgentPrefs::schema(kQVAgentPrefsVariantFull, false, schema);
    return schema;
}

std::string errorOf(QVASettingsManager* manager)
{
    NSmartPtr<NString> message;
    manager->errorMessage(message);
    return text(message);
}

struct ImportCase {
    const char* name;
    std::string ini;
    bool ok;
    const char* message;  // expected error message when !ok
    int64_t line;         // expected error line
    NString* key;         // a setting to check afterwards, or null
    const char* expected; // its props value as shown()
};

class SettingsImportTest : public ::testing::TestWithParam<ImportCase> { };

TEST_P(SettingsImportTest, ConvertsChecksAndValidates)
{
    const ImportCase& c = GetParam();
    NSmartPtr<QVAgentSettings> settings = freshSettings();
    NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
    NSmartPtr<NData> digest;
    bool ok = manager->importData(gatewaySchema(), iniBytes(c.ini), settings, digest);
    EXPECT_EQ(c.ok, ok) << errorOf(manager);
    if (!c.ok)
        EXPECT_EQ(c.message, errorOf(manager));
    else
        EXPECT_EQ("null", errorOf(manager));
    EXPECT_EQ(c.line, manager->errorLine());
    if (c.key)
        EXPECT_EQ(c.expected, propOf(settings, c.key));
}

// A bad line leaves the settings untouched; so does a bad value.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsImportTest,
    ::testing::Values(
        ImportCase { "TrimmedAndCaseFree", "; comment\n\n access_code_type = Custom \naccess_code_hash=abcd\n", true,
            "", -1, kQVAgentAccessCodeMode, "NNumber:1" },
        ImportCase { "LineWithoutEquals", "enable_chat=true\nbroken\n", false, "Error while parsing the .ini file.", 2,
            kQVAgentSettingChat, "null" },
        ImportCase { "EqualsFirst", "=x\n", false, "Error while parsing the .ini file.", 1, nullptr, "" },
        ImportCase { "SectionHeader", "[agent]\nenable_chat=true\n", false, "Error while parsing the .ini file.", 1,
            kQVAgentSettingChat, "null" },
        ImportCase { "NoUTF8", std::string("enable_chat=\xff\n"), false, "Error while parsing the .ini file.", -1,
            nullptr, "" },
        ImportCase { "BoolWord", "enable_chat=yes\n", false, "enable_chat can be true or false", -1,
            kQVAgentSettingChat, "null" },
        ImportCase { "BoolAnyCase", "enable_chat=TRUE\n", true, "", -1, kQVAgentSettingChat, "NNumber:true" },
        ImportCase { "IntWord", "vnc_port=59x\n", false, "vnc_port must be an integer", -1, kQVAgentVNCPort, "null" },
        ImportCase { "IntBeyond32Bits", "vnc_port=4294967296\n", false, "vnc_port must be an integer", -1, nullptr,
            "" },
        ImportCase { "VncWithoutPort", "enable_vnc=true\n", false, "Bad or missing VNC port value", -1,
            kQVAgentEnableVNC, "NNumber:true" },
        ImportCase { "RdpWithoutPort", "enable_rdp=true\nrdp_port=0\n", false, "Bad or missing RDP port value", -1,
            nullptr, "" },
        ImportCase { "ProxySystem", "proxy_mode=System\n", true, "", -1, kQVAgentProxyMode, "NString:none" },
        ImportCase { "ProxyUnknown", "proxy_mode=socks\n", false, "Select 'none' or 'custom' as a proxy", -1,
            kQVAgentProxyMode, "NString:socks" },
        ImportCase { "ProxyWithoutHost", "proxy_mode=custom\nproxy_port=8080\n", false, "Missing proxy host value",
            -1, nullptr, "" },
        ImportCase { "ProxyBadPort", "proxy_mode=http\nproxy_host=p\nproxy_port=70000\n", false,
            "Bad or missing proxy port value", -1, nullptr, "" },
        ImportCase { "ProxyKeepsCase", "proxy_mode=custom\nproxy_host=Proxy.Example\nproxy_port=8080\n", true, "",
            -1, kQVAgentProxyHost, "NString:Proxy.Example" },
        ImportCase { "PasswordTypeUnknown", "settings_password_type=secret\n", false,
            "Select 'none', 'admin' or 'password' as a settings password type", -1, nullptr, "" },
        ImportCase { "PasswordWithoutHash", "settings_password_type=Password\n", false,
            "Missing settings password hash value", -1, nullptr, "" },
        ImportCase { "DirectWithoutPort", "enable_direct_connections=true\ndirect_port=0\n", false,
            "Bad or missing direct KOBA port value", -1, nullptr, "" },
        ImportCase { "ModeWord", "access_code_type=sometimes\n", false, "Bad access code mode value", -1,
            kQVAgentAccessCodeMode, "null" },
        ImportCase { "TimeoutWord", "access_code_expiration_time=2 hours\n", false,
            "Bad access code expiration timer value", -1, nullptr, "" },
        ImportCase { "TimeoutNamed", "access_code_expiration_time=1 Week\n", true, "", -1,
            kQVAgentAccessCodeExpirationTimeout, "NNumber:604800" },
        ImportCase { "TrustedUsersLowered", "trusted_users=Alice,Bob\n", true, "", -1, kQVAgentACL,
            "NArray:[alice, bob]" },
        ImportCase { "GatewayBad", "gs_url=no address\n", false, "Bad gateway url value", -1, nullptr, "" },
        ImportCase { "GatewaySchemeAndHostLowered", "gs_url=HTTPS://User@GW.Example:8443/Path/X?Q=A\n", true, "",
            -1, kQVAgentSettingGSURL1New, "NString:https://User@gw.example:8443/Path/X?Q=A" },
        ImportCase { "UdpPortsBad", "listen_udp_ports=5000,x\n", false, "Bad UDP port list", -1, nullptr, "" },
        ImportCase { "TcpPortsBad", "listen_tcp_ports=0\n", false, "Bad TCP port list", -1, nullptr, "" },
        ImportCase { "TcpPorts", "listen_tcp_ports=5000, 5001\n", true, "", -1, kQVAgentListenTCPPorts,
            "NArray:[5000, 5001]" },
        ImportCase { "CandidatesBad", "additional_candidates=nope\n", false, "Bad candidates list", -1, nullptr,
            "" },
        ImportCase { "UnknownKeysIgnored", "frobnicate=1\n", true, "", -1, nullptr, "" },
        ImportCase { "EmptyFile", "", true, "", -1, kQVAgentSettingChat, "null" },
        ImportCase { "CustomCodeTooShort", "access_code_type=custom\naccess_code_value=abc\n", false,
            "Bad or missing access code value", -1, kQVAgentAccessCodeMode, "null" },
        ImportCase { "CustomCodeEmpty", "access_code_type=custom\naccess_code_value=\n", false,
            "Bad or missing access code value", -1, nullptr, "" },
        ImportCase { "CustomWithoutCode", "access_code_type=custom\n", false, "Bad or missing access code value", -1,
            nullptr, "" }),
    [](const ::testing::TestParamInfo<ImportCase>& info) { return std::string(info.param.name); });

TEST(SettingsImport, EmptyDataFailsWithItsMessage)
{
    // The reader treats "" as a text without lines: only null data is no
    // text at all.
    NSmartPtr<QVAgentSettings> settings = freshSettings();
    NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
    NSmartPtr<NData> digest;
    EXPECT_FALSE(manager->importData(gatewaySchema(), nullptr, settings, digest));
    EXPECT_EQ("Error while parsing the .ini file.", errorOf(manager));
    EXPECT_EQ(-1, manager->errorLine());
    EXPECT_FALSE(digest);
}

TEST(SettingsImport, DigestIsTheSHA256OfTheBytes)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    std::string ini = "; pushed\r\nenable_chat = false\r\n";
    NSmartPtr<QVAgentSettings> settings = freshSettings();
    NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
    NSmartPtr<NData> digest;
    NData::withBytes(reinterpret_cast<const uint8_t*>("old"), 3, digest);
    ASSERT_TRUE(manager->importData(gatewaySchema(), iniBytes(ini), settings, digest));
    ASSERT_TRUE(digest);
    std::string expected;
    ASSERT_TRUE(NOracle::python("import sys,hashlib;print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest(),end='')",
        std::vector<uint8_t>(ini.begin(), ini.end()), expected));
    EXPECT_EQ(expected, NOracle::hex(digest->bytes(), digest->length()));

    // A text that does not parse leaves the digest alone.
    NSmartPtr<NData> before = digest;
    EXPECT_FALSE(manager->importData(gatewaySchema(), iniBytes("[x]\n"), settings, digest));
    EXPECT_EQ(before.get(), digest.get());
}

TEST(SettingsImport, CustomCodeTakesEffectOverAnOlderHash)
{
    NSmartPtr<QVAgentSettings> settings = freshSettings();
    // A generated code and its hash, as an automatic agent holds them.
    settings->setObjectForKey(str("Gen123"), kQVAgentAccessCode);
    QVAgentPrefs::syncAccessCodeHash(settings);
    NSmartPtr<NString> oldHash;
    settings->accessCodeHash(oldHash);
    ASSERT_TRUE(oldHash);

    NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
    NSmartPtr<NData> digest;
    ASSERT_TRUE(manager->importData(gatewaySchema(), iniBytes("access_code_type=custom\naccess_code_value=MyCode\n"),
        settings, digest))
        << errorOf(manager);
    NSmartPtr<NString> expected, hash;
    hashAccessCode(str("MyCode"), expected);
    settings->accessCodeHash(hash);
    EXPECT_EQ(text(expected), text(hash));
    EXPECT_EQ("null", propOf(settings, kQVAgentAccessCode));
    EXPECT_EQ(kQVAccessCodeModeCustom, settings->accessCodeMode());

    // An imported hash wins over an imported code.
    ASSERT_TRUE(manager->importData(gatewaySchema(),
        iniBytes("access_code_type=custom\naccess_code_value=Other1\naccess_code_hash=feed\n"), settings, digest));
    settings->accessCodeHash(hash);
    EXPECT_EQ("feed", text(hash));
}

TEST(SettingsImport, DoubleValuesAreTruncatedWithinThirtyTwoBits)
{
    // The only "double" entry is the lifetime, which has named values: a
    // schema of our own reaches the conversion.
    NSmartPtr<NMutableArray> schema;
    NMutableArray::create(schema);
    NSmartPtr<NMutableDictionary> entry;
    NMutableDictionary::create(entry);
    entry->setObjectForKey(kQVAgentRDPPort, kQVAgentPrefsEntryID);
    entry->setObjectForKey(str("rdp_port"), kQVAgentPrefsEntryExportID);
    entry->setObjectForKey(kQVAgentPrefsTypeDouble, kQVAgentPrefsEntryType);
    schema->addObject(entry);
    struct {
        const char* value;
        const char* result; // null: fails with "rdp_port must be a number"
    } cases[] = {
        { "3389.9", "NNumber:3389" },
        { "-7.5", "NNumber:-7" },
        { "1e3", "NNumber:1000" },
        { "2147483647", "NNumber:2147483647" },
        { "2147483648", nullptr },
        { "-1e300", nullptr },
        { "1e999", nullptr },
        { "nan", nullptr },
        { "12abc", nullptr },
        { "x", nullptr },
    };
    for (const auto& c : cases) {
        NSmartPtr<QVAgentSettings> settings = freshSettings();
        NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
        NSmartPtr<NData> digest;
        bool ok = manager->importData(schema, iniBytes(std::string("rdp_port=") + c.value + "\n"), settings, digest);
        EXPECT_EQ(c.result != nullptr, ok) << c.value;
        if (c.result)
            EXPECT_EQ(c.result, propOf(settings, kQVAgentRDPPort)) << c.value;
        else
            EXPECT_EQ("rdp_port must be a number", errorOf(manager)) << c.value;
    }
}

TEST(SettingsImport, DictionaryValuesImportAsTheirTexts)
{
    NSmartPtr<NMutableDictionary> values;
    NMutableDictionary::create(values);
    NSmartPtr<NNumber> yes;
    NNumber::withBool(true, yes);
    values->setObjectForKey(yes, str("enable_chat"));
    values->setObjectForKey(integer(5901), str("vnc_port"));
    values->setObjectForKey(yes, str("enable_vnc"));
    values->setObjectForKey(str(" Custom "), str("access_code_type"));
    values->setObjectForKey(str("Sesame42"), str("access_code_value"));
    NSmartPtr<NMutableArray> users;
    NMutableArray::create(users);
    users->addObject(str("Ann"));
    users->addObject(str("bob"));
    values->setObjectForKey(users, str("trusted_users"));
    NSmartPtr<NMutableDictionary> nested;
    NMutableDictionary::create(nested);
    values->setObjectForKey(nested, str("enable_screenshots"));

    NSmartPtr<QVAgentSettings> settings = freshSettings();
    NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
    ASSERT_TRUE(manager->importDictionary(gatewaySchema(), values, settings)) << errorOf(manager);
    EXPECT_EQ("NNumber:true", propOf(settings, kQVAgentSettingChat));
    EXPECT_EQ("NNumber:5901", propOf(settings, kQVAgentVNCPort));
    EXPECT_EQ("NArray:[ann, bob]", propOf(settings, kQVAgentACL));
    EXPECT_EQ("null", propOf(settings, kQVAgentSettingScreenshot));
    NSmartPtr<NString> expected, hash;
    hashAccessCode(str("Sesame42"), expected);
    settings->accessCodeHash(hash);
    EXPECT_EQ(text(expected), text(hash));

    // A number where a word is wanted fails as its text would.
    values->setObjectForKey(integer(2), str("enable_chat"));
    EXPECT_FALSE(manager->importDictionary(gatewaySchema(), values, settings));
    EXPECT_EQ("enable_chat can be true or false", errorOf(manager));
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(SettingsExport, FreshSettingsGiveTheKnownText)
{
    NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
    NSmartPtr<NData> data;
    manager->exportData(fullSchema(), freshSettings(), data);
    std::vector<std::string> got = lines(asText(data));
    std::vector<std::string> head = { "; ", "; Agent settings", ";", "", "enable_location_tracking=false", "",
        "; Hub permissions", "enable_system_reports=false", "", "enable_system_actions=false" };
    ASSERT_GE(got.size(), head.size());
    EXPECT_EQ(head, std::vector<std::string>(got.begin(), got.begin() + head.size()));
    std::string whole = asText(data);
    // Multi-line comments continue on ";" lines; values take the table's
    // forms.
    EXPECT_NE(std::string::npos, whole.find("\n; Access Code\n; Possible type values are:\n;    auto:"));
    EXPECT_NE(std::string::npos, whole.find("\naccess_code_type=auto\n"));
    EXPECT_NE(std::string::npos, whole.find("\naccess_code_expiration_time=6 hours\n"));
    EXPECT_NE(std::string::npos, whole.find("\nproxy_mode=none\n"));
    EXPECT_EQ(std::string::npos, whole.find("kQVAgentAccessCodeCrypted"));
}

TEST(SettingsExport, LifetimesWithoutANameAreLeftOut)
{
    struct {
        int64_t seconds;
        const char* line;
    } cases[] = { { 3600, "1 hour" }, { 21600, "6 hours" }, { 86400, "1 day" }, { 604800, "1 week" },
        { -1, "never" }, { 7200, nullptr } };
    for (const auto& c : cases) {
        NSmartPtr<QVAgentSettings> settings = freshSettings();
        settings->setObjectForKey(integer(c.seconds), kQVAgentAccessCodeExpirationTimeout);
        NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
        NSmartPtr<NData> data;
        manager->exportData(fullSchema(), settings, data);
        std::string whole = asText(data);
        if (c.line)
            EXPECT_NE(std::string::npos, whole.find(std::string("\naccess_code_expiration_time=") + c.line + "\n"));
        else
            EXPECT_EQ(std::string::npos, whole.find("\naccess_code_expiration_time=")) << c.seconds;
    }
}

TEST(SettingsExport, ExportThenImportGivesEqualSettings)
{
    using Setup = void (*)(QVAgentSettings*);
    Setup setups[] = {
        [](QVAgentSettings*) { },
        [](QVAgentSettings* s) {
            s->setObjectForKey(integer(1), kQVAgentAccessCodeMode);
            NSmartPtr<NString> hash;
            hashAccessCode(str("Door99"), hash);
            s->setObjectForKey(hash, kQVAgentAccessCodeHash);
            s->setObjectForKey(str("custom"), kQVAgentProxyMode);
            s->setObjectForKey(str("proxy.local"), kQVAgentProxyHost);
            s->setObjectForKey(integer(1080), kQVAgentProxyPort);
            s->setObjectForKey(str("Pat"), kQVAgentProxyUsername);
        },
        [](QVAgentSettings* s) {
            s->setObjectForKey(integer(2), kQVAgentAccessCodeMode);
            NSmartPtr<NNumber> yes;
            NNumber::withBool(true, yes);
            s->setObjectForKey(yes, kQVAgentEnableDirectConnections);
            s->setObjectForKey(integer(5950), kQVAgentDirectPort);
            NSmartPtr<NMutableArray> ports, hosts;
            NMutableArray::create(ports);
            ports->addObject(integer(6000));
            ports->addObject(integer(6001));
            s->setObjectForKey(ports, kQVAgentListenUDPPorts);
            NMutableArray::create(hosts);
            hosts->addObject(str("10.0.0.0/8"));
            s->setObjectForKey(hosts, kQVAgentDirectWhitelistAddrs);
            s->setObjectForKey(str("https://gw.example/Base"), kQVAgentSettingGSURL1New);
        },
    };
    for (size_t i = 0; i < std::size(setups); ++i) {
        NSmartPtr<QVAgentSettings> original = freshSettings();
        setups[i](original);
        NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
        NSmartPtr<NData> data;
        manager->exportData(fullSchema(), original, data);
        NSmartPtr<QVAgentSettings> imported = freshSettings();
        NSmartPtr<NData> digest;
        ASSERT_TRUE(manager->importData(fullSchema(), data, imported, digest)) << i << ": " << errorOf(manager);
        // What the file holds is what the defaults hold or what was set: the
        // two settings read alike key by key.
        NSmartPtr<NMutableArray> schema = fullSchema();
        for (uint64_t k = 0; k < schema->count(); ++k) {
            NSmartPtr<NString> id;
            NCast<NDictionary>(schema->objectAtIndexNoRetain(k))->getString(kQVAgentPrefsEntryID, id);
            NSmartPtr<NObject> a, b;
            original->exportValueForKey(id, a);
            imported->exportValueForKey(id, b);
            EXPECT_EQ(shown(a), shown(b)) << i << " " << text(id);
        }
    }
}

TEST(SettingsExport, FilesWriteAndReadBack)
{
    std::string dir = testpath::temporaryPattern("zu-settings");
    ASSERT_TRUE(mkdtemp(dir.data()));
    std::string path = std::string(dir) + "/agent.ini";
    NSmartPtr<QVAgentSettings> settings = freshSettings();
    settings->setObjectForKey(integer(3600), kQVAgentAccessCodeExpirationTimeout);
    NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
    manager->setComment(str("Chat\nwith people"), kQVAgentSettingChat);
    manager->setComment(nullptr, kQVAgentSettingChat);
    EXPECT_EQ(0, manager->exportFile(fullSchema(), settings, str(path.c_str())).m_code);
    NSmartPtr<QVAgentSettings> imported = freshSettings();
    NSmartPtr<NData> digest;
    ASSERT_TRUE(manager->importFile(fullSchema(), str(path.c_str()), imported, digest)) << errorOf(manager);
    EXPECT_EQ(3600, imported->accessCodeExpirationTimeout());

    FILE* file = fopen(path.c_str(), "r");
    ASSERT_TRUE(file);
    std::string whole;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        whole.append(buffer, n);
    fclose(file);
    EXPECT_NE(std::string::npos, whole.find("\n; Chat\n;with people\nenable_chat=false\n"));

    // An unreadable file leaves the last message as it was.
    EXPECT_FALSE(manager->importData(fullSchema(), iniBytes("enable_chat=maybe\n"), imported, digest));
    EXPECT_FALSE(manager->importFile(fullSchema(), str((path + ".missing").c_str()), imported, digest));
    EXPECT_EQ("enable_chat can be true or false", errorOf(manager));
    EXPECT_LT(manager->exportFile(fullSchema(), settings, str((std::string(dir) + "/no/such/dir.ini").c_str())).m_code,
        0);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(SettingsImport, SecretsStayOutOfTheLog)
{
    NLogCapture log;
    NSmartPtr<QVAgentSettings> settings = freshSettings();
    NSmartPtr<QVASettingsManager> manager = NMakeObject<QVASettingsManager>();
    NSmartPtr<NData> digest;
    ASSERT_TRUE(manager->importData(gatewaySchema(),
        iniBytes("access_code_type=custom\naccess_code_value=Hidden77\nproxy_mode=custom\nproxy_host=h\n"
                 "proxy_port=3128\nproxy_password=Pw-secret\n"),
        settings, digest))
        << errorOf(manager);
    std::string lines = log.text();
    EXPECT_NE(std::string::npos, lines.find("Settings preimport"));
    EXPECT_EQ(std::string::npos, lines.find("Hidden77"));
    EXPECT_EQ(std::string::npos, lines.find("Pw-secret"));
}

} // namespace
