#include "agent/QVAgentPrefs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

using agenttest::integer;
using agenttest::propOf;
using agenttest::shown;
using agenttest::str;
using agenttest::text;

namespace {

std::string hashOf(const char* code)
{
    NSmartPtr<NString> hash;
    hashAccessCode(str(code), hash);
    return text(hash);
}

// The ids of a schema joined by blanks.
std::string idsOf(NMutableArray* schema)
{
    std::string ids;
    for (uint64_t i = 0; i < schema->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(schema->objectAtIndexNoRetain(i));
        NSmartPtr<NString> id;
        entry->getString(kQVAgentPrefsEntryID, id);
        if (!ids.empty())
            ids += ' ';
        ids += text(id);
    }
    return ids;
}

// The entry of a schema for an id, as "export_id type" ("-" for none).
std::string entryOf(NMutableArray* schema, const char* id)
{
    for (uint64_t i = 0; i < schema->count(); ++i) {
        NDictionary* entry = NCast<NDictionary>(schema->objectAtIndexNoRetain(i));
        NSmartPtr<NString> entryID;
        NSmartPtr<NString> exportID;
        NSmartPtr<NString> type;
        entry->getString(kQVAgentPrefsEntryID, entryID);
        entry->getString(kQVAgentPrefsEntryExportID, exportID);
        entry->getString(kQVAgentPrefsEntryType, type);
        if (text(entryID) == id)
            return (exportID ? text(exportID) : std::string("-")) + " " + text(type);
    }
    return "missing";
}

const char kSharedIDs[] = "kQVAgentSettingGSURL1New config_version config_token proxy_mode";
const char kProxyIDs[] = "proxy_host proxy_port proxy_username proxy_password";
const char kSwitchIDs[] = "disable_opencl disable_hw_h264 enable_screen_sharing check_for_updates_automatically "
                          "enable_connection_informer hide_tray_icon_if_not_controlled settings_password_type";
const char kPathIDs[] = "disable_udp disable_local_tcp listen_udp_ports listen_tcp_ports additional_candidates";

std::string join(std::initializer_list<std::string> parts)
{
    std::string joined;
    for (const std::string& part : parts) {
        if (part.empty())
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += part;
    }
    return joined;
}

TEST(QVAgentPrefsSchema, FullSetInOrder)
{
    NSmartPtr<NMutableArray> schema;
    QVAgentPrefs::schema(kQVAgentPrefsVariantFull, false, schema);
    std::string expected = join({
        "kQVAgentShouldStart enableVNC vncPort enableRDP rdpPort kQVAgentLocationReporting kQVAgentSystemReporting "
        "kQVAgentSettingSystemActions kQVAgentSettingRemoteConsole kQVAgentSettingScreenshot kQVAgentSettingChat "
        "kQVAgentSettingAutoUpdate kQVAgentSettingQVP2 kQVAgentSettingQVPFT allow_trusted_without_auth",
        "kQVAgentAccessCodeMode kQVAgentAccessCode kQVAgentAccessCodeHash kQVAgentAccessCodeExpirationTimeout "
        "kQVAgentAccessCodeCrypted accessCodeLastUpdateTS",
        kSharedIDs,
        kProxyIDs,
        "lastImportedDigest",
        kSwitchIDs,
        "settings_password_hash",
        kPathIDs,
        "force_single_koba_session lock_screen_on_console_session_disconnect allow_ask_for_koba_or_ft "
        "allow_koba_session_creation allow_admin_connect_any_koba_session disable_clipboard_synchronization "
        "enable_cloud_connections enable_direct_connections allow_direct_koba_rc allow_direct_koba_ft "
        "allow_direct_tcp allow_direct_udp direct_port direct_publish_bonjour direct_whitelist_addrs "
        "direct_blacklist_addrs is_policy_deployed is_policy_enabled",
    });
    EXPECT_EQ(idsOf(schema), expected);

    struct Case {
        const char* id;
        const char* entry;
    };
    const Case cases[] = {
        { "kQVAgentShouldStart", "should_connect_after_start bool" },
        { "vncPort", "vnc_port int" },
        { "kQVAgentLocationReporting", "enable_location_tracking bool" },
        { "kQVAgentSettingRemoteConsole", "enable_remote_console bool" },
        { "kQVAgentSettingQVPFT", "enable_qvpft bool" },
        { "allow_trusted_without_auth", "- bool" },
        { "kQVAgentAccessCodeMode", "access_code_type string" },
        { "kQVAgentAccessCode", "access_code_value string" },
        { "kQVAgentAccessCodeHash", "access_code_hash string" },
        { "kQVAgentAccessCodeExpirationTimeout", "access_code_expiration_time double" },
        { "kQVAgentAccessCodeCrypted", "- string" },
        { "accessCodeLastUpdateTS", "- int" },
        { "kQVAgentSettingGSURL1New", "gs_url string" },
        { "proxy_port", "- int" },
        { "lastImportedDigest", "- data" },
        { "listen_udp_ports", "- string" },
        { "direct_port", "- int" },
        { "is_policy_enabled", "- bool" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(entryOf(schema, c.id), c.entry) << c.id;

    // No entry carries a comment.
    for (uint64_t i = 0; i < schema->count(); ++i) {
        NSmartPtr<NObject> comment;
        NCast<NDictionary>(schema->objectAtIndexNoRetain(i))->objectForKey(kQVAgentPrefsEntryComment, comment);
        EXPECT_FALSE(comment);
    }
}

TEST(QVAgentPrefsSchema, ReducedAndGatewaySets)
{
    struct Case {
        const char* name;
        int32_t variant;
        bool forGateway;
        std::string ids;
    };
    const std::string accessCodeAll = "kQVAgentAccessCodeMode kQVAgentAccessCode kQVAgentAccessCodeHash "
                                      "kQVAgentAccessCodeExpirationTimeout";
    const Case cases[] = {
        { "quick-connect store", kQVAgentPrefsVariantQuickConnect, false,
            join({ accessCodeAll, "kQVAgentAccessCodeCrypted accessCodeLastUpdateTS", kSharedIDs, kProxyIDs,
                "lastImportedDigest", kSwitchIDs, "settings_password_hash", kPathIDs }) },
        { "quick-connect gateway", kQVAgentPrefsVariantQuickConnect, true,
            join({ accessCodeAll, kSharedIDs, kProxyIDs, kSwitchIDs, "settings_password_hash", kPathIDs }) },
        { "full gateway", kQVAgentPrefsVariantFull, true,
            join({ "kQVAgentShouldStart kQVAgentACL enableVNC vncPort enableRDP rdpPort kQVAgentLocationReporting "
                   "kQVAgentSystemReporting kQVAgentSettingSystemActions kQVAgentSettingScreenshot "
                   "kQVAgentSettingChat kQVAgentSettingAutoUpdate kQVAgentSettingQVP2 kQVAgentSettingQVPFT "
                   "allow_trusted_without_auth",
                accessCodeAll, kSharedIDs, kProxyIDs, kSwitchIDs, "settings_password_hash", kPathIDs,
                "force_single_koba_session lock_screen_on_console_session_disconnect allow_ask_for_koba_or_ft "
                "allow_koba_session_creation allow_admin_connect_any_koba_session "
                "disable_clipboard_synchronization enable_cloud_connections enable_direct_connections "
                "allow_direct_koba_rc allow_direct_koba_ft allow_direct_tcp allow_direct_udp direct_port "
                "direct_publish_bonjour direct_whitelist_addrs direct_blacklist_addrs" }) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<NMutableArray> schema;
        QVAgentPrefs::schema(c.variant, c.forGateway, schema);
        EXPECT_EQ(idsOf(schema), c.ids);
    }
    NSmartPtr<NMutableArray> schema;
    QVAgentPrefs::schema(kQVAgentPrefsVariantFull, true, schema);
    EXPECT_EQ(entryOf(schema, "kQVAgentACL"), "trusted_users string");
}

// With settings, only the fields that the current modes use.
TEST(QVAgentPrefsSchema, FieldsFollowTheCurrentModes)
{
    struct Case {
        const char* name;
        int32_t mode;
        const char* proxy;
        const char* passwordType;
        bool forGateway;
        std::string ids;
    };
    const Case cases[] = {
        { "automatic code", 0, nullptr, nullptr, false,
            join({ "kQVAgentAccessCodeMode kQVAgentAccessCodeCrypted kQVAgentAccessCodeExpirationTimeout "
                   "accessCodeLastUpdateTS",
                kSharedIDs, "lastImportedDigest", kSwitchIDs, kPathIDs }) },
        { "custom code, http proxy", 1, "http", nullptr, false,
            join({ "kQVAgentAccessCodeMode kQVAgentAccessCodeHash accessCodeLastUpdateTS", kSharedIDs, kProxyIDs,
                "lastImportedDigest", kSwitchIDs, kPathIDs }) },
        { "disabled code, custom proxy, settings password", 2, "custom", "password", false,
            join({ "kQVAgentAccessCodeMode accessCodeLastUpdateTS", kSharedIDs, kProxyIDs, "lastImportedDigest",
                kSwitchIDs, "settings_password_hash", kPathIDs }) },
        { "system proxy and admin password are without fields", 5, "system", "admin", false,
            join({ "kQVAgentAccessCodeMode accessCodeLastUpdateTS", kSharedIDs, "lastImportedDigest", kSwitchIDs,
                kPathIDs }) },
        { "gateway, automatic", 0, nullptr, nullptr, true,
            join({ "kQVAgentAccessCodeMode kQVAgentAccessCodeExpirationTimeout", kSharedIDs, kSwitchIDs,
                kPathIDs }) },
        { "gateway, custom", 1, nullptr, "password", true,
            join({ "kQVAgentAccessCodeMode kQVAgentAccessCodeHash", kSharedIDs, kSwitchIDs,
                "settings_password_hash", kPathIDs }) },
        { "gateway, disabled", 2, nullptr, nullptr, true,
            join({ "kQVAgentAccessCodeMode", kSharedIDs, kSwitchIDs, kPathIDs }) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        settings->setIntForKey(c.mode, kQVAgentAccessCodeMode);
        if (c.proxy)
            settings->setObjectForKey(str(c.proxy), kQVAgentProxyMode);
        if (c.passwordType)
            settings->setObjectForKey(str(c.passwordType), kQVAgentSettingsPasswordType);
        NSmartPtr<NMutableArray> schema;
        QVAgentPrefs::schemaForSettings(settings, kQVAgentPrefsVariantQuickConnect, c.forGateway, schema);
        EXPECT_EQ(idsOf(schema), c.ids);
    }
}

TEST(QVAgentPrefsLists, PortLists)
{
    struct Case {
        const char* text;
        const char* parsed;
    };
    const Case cases[] = {
        { "5900,5901", "NArray:[5900, 5901]" },
        { "", "NArray:[]" },
        { "1,65535", "NArray:[1, 65535]" },
        { " 80 ,\t+81 ", "NArray:[80, 81]" },
        { "0080", "NArray:[80]" },
        // A trailing comma adds no piece, two neighbouring ones an empty one.
        { "80,", "NArray:[80]" },
        { "80,,81", "null" },
        { "5900,70000", "null" },
        { "0", "null" },
        { "65536", "null" },
        { "-1", "null" },
        { "-0", "null" },
        { "99999999999", "null" },
        // 2^64 + 5900: would wrap into range with 64-bit arithmetic.
        { "18446744073709557516", "null" },
        { "59x", "null" },
        { "0x50", "null" },
        { "5 900", "null" },
        { "+", "null" },
        { "\u0665", "null" }, // an Arabic-Indic digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NSmartPtr<NMutableArray> ports;
        QVAgentPrefs::parsePortList(str(c.text), ports);
        EXPECT_EQ(shown(ports), c.parsed);
        if (ports) {
            for (uint64_t i = 0; i < ports->count(); ++i)
                EXPECT_EQ(NCast<NNumber>(ports->objectAtIndexNoRetain(i))->type(), NNumber::kInt32);
        }
    }
    NSmartPtr<NMutableArray> none;
    QVAgentPrefs::parsePortList(nullptr, none);
    EXPECT_FALSE(none);

    NSmartPtr<NArray> list;
    NArray::withObjects({ integer(5900).get(), integer(5901).get() }, list);
    NSmartPtr<NString> formatted;
    QVAgentPrefs::formatPortList(list, formatted);
    EXPECT_EQ(text(formatted), "5900,5901");
    NArray::withObjects({ integer(22).get(), str("x").get(), integer(23).get() }, list);
    QVAgentPrefs::formatPortList(list, formatted);
    EXPECT_EQ(text(formatted), "22,23");
    NArray::newEmpty(list);
    QVAgentPrefs::formatPortList(list, formatted);
    EXPECT_EQ(text(formatted), "");
    QVAgentPrefs::formatPortList(nullptr, formatted);
    EXPECT_FALSE(formatted);
}

TEST(QVAgentPrefsLists, TextLists)
{
    struct Case {
        std::vector<const char*> elements;
        const char* formatted;
    };
    const Case cases[] = {
        { { "a", "b" }, "a,b" },
        { { "", "b" }, "b" },
        { { "a", "", "b" }, "a,,b" },
        { { "a", "" }, "a," },
        { {}, "" },
    };
    for (const Case& c : cases) {
        NSmartPtr<NMutableArray> list;
        NMutableArray::create(list);
        for (const char* element : c.elements)
            list->addObject(str(element));
        NSmartPtr<NString> formatted;
        QVAgentPrefs::formatTextList(list, formatted);
        EXPECT_EQ(text(formatted), c.formatted);
    }

    struct Parse {
        const char* text;
        const char* hosts;
        const char* candidates;
    };
    const Parse parses[] = {
        { "10.0.0.1, host.example ,", "NArray:[10.0.0.1, host.example]", "null" },
        { "", "NArray:[]", "NArray:[]" },
        { "tcp://10.0.0.1:5950,udp://[::1]:5951", "NArray:[tcp://10.0.0.1:5950, udp://[::1]:5951]",
            "NArray:[tcp://10.0.0.1:5950, udp://[::1]:5951]" },
        // Pieces are checked as they stand and kept trimmed.
        { "tcp://10.0.0.1:5950, tcp://h:1", "NArray:[tcp://10.0.0.1:5950, tcp://h:1]",
            "NArray:[tcp://10.0.0.1:5950, tcp://h:1]" },
        { "tcp://h:1,tcp://h:99999", "NArray:[tcp://h:1, tcp://h:99999]", "null" },
        { "tcp://h:1,tcp://h\x01", "NArray:[tcp://h:1, tcp://h\x01]", "null" },
        { "a,,b", "NArray:[a, , b]", "null" },
    };
    for (const Parse& p : parses) {
        SCOPED_TRACE(p.text);
        NSmartPtr<NMutableArray> hosts;
        QVAgentPrefs::parseHostList(str(p.text), hosts);
        EXPECT_EQ(shown(hosts), p.hosts);
        NSmartPtr<NMutableArray> candidates;
        QVAgentPrefs::parseCandidateList(str(p.text), candidates);
        EXPECT_EQ(shown(candidates), p.candidates);
    }
}

TEST(QVAgentPrefsValues, StoreConversions)
{
    NSmartPtr<NNumber> fraction;
    NNumber::withDouble(-2.9, fraction);
    NSmartPtr<NNumber> yes;
    NNumber::withBool(true, yes);
    NSmartPtr<NData> bytes;
    NData::withBytes("\x01\x02", 2, bytes);
    NSmartPtr<NArray> ports;
    NArray::withObjects({ integer(22).get(), integer(80).get() }, ports);
    struct Case {
        const char* key;
        NSmartPtr<NObject> stored;
        NString* type;
        const char* loaded;
    };
    const Case cases[] = {
        { "listen_udp_ports", str("22,80").get(), kQVAgentPrefsTypeString, "NArray:[22, 80]" },
        { "listen_tcp_ports", ports.get(), kQVAgentPrefsTypeString, "null" },
        { "additional_candidates", str("tcp://h:1").get(), kQVAgentPrefsTypeString, "NArray:[tcp://h:1]" },
        { "direct_blacklist_addrs", str(" h ").get(), kQVAgentPrefsTypeString, "NArray:[h]" },
        { "direct_whitelist_addrs", integer(3).get(), kQVAgentPrefsTypeString, "null" },
        { "b", integer(2).get(), kQVAgentPrefsTypeBool, "NNumber:true" },
        { "b", fraction.get(), kQVAgentPrefsTypeBool, "NNumber:false" },
        { "b", str("true").get(), kQVAgentPrefsTypeBool, "null" },
        { "i", fraction.get(), kQVAgentPrefsTypeInt, "NNumber:-2" },
        // Beyond 32 bits an integer would wrap (2^40 to 0): it does not convert.
        { "i", integer(int64_t(1) << 40).get(), kQVAgentPrefsTypeInt, "null" },
        { "i", integer(INT32_MIN).get(), kQVAgentPrefsTypeInt, "NNumber:-2147483648" },
        { "d", integer(7).get(), kQVAgentPrefsTypeDouble, "NNumber:7.000000" },
        { "s", integer(7).get(), kQVAgentPrefsTypeString, "NNumber:7" },
        { "s", bytes.get(), kQVAgentPrefsTypeData, "NData:<data: 0102>" },
        { "s", str("x").get(), NSTR("list"), "null" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + shown(c.stored));
        NSmartPtr<NObject> loaded;
        QVAgentPrefs::valueFromStore(str(c.key), c.stored, c.type, loaded);
        EXPECT_EQ(shown(loaded), c.loaded);
    }

    NSmartPtr<NObject> stored;
    QVAgentPrefs::valueForStore(kQVAgentListenTCPPorts, ports, stored);
    EXPECT_EQ(shown(stored), "NString:22,80");
    QVAgentPrefs::valueForStore(kQVAgentListenTCPPorts, str("22"), stored);
    EXPECT_EQ(shown(stored), "null");
    NSmartPtr<NArray> hosts;
    NArray::withObjects({ str("a").get(), str("b").get() }, hosts);
    QVAgentPrefs::valueForStore(kQVAgentDirectWhitelistAddrs, hosts, stored);
    EXPECT_EQ(shown(stored), "NString:a,b");
    QVAgentPrefs::valueForStore(kQVAgentProxyHost, hosts, stored);
    EXPECT_EQ(stored.get(), static_cast<NObject*>(hosts.get()));
}

TEST(QVAgentPrefsSync, AccessCodeFieldsFollowTheMode)
{
    struct Case {
        const char* name;
        int32_t mode;
        const char* code;
        const char* hash;
        const char* codeAfter;
        std::string hashAfter;
    };
    const Case cases[] = {
        { "automatic code gets its hash", 0, "Kq4821", "stale", "NString:Kq4821", "NString:" + hashOf("Kq4821") },
        { "automatic without code loses the hash", 0, nullptr, "stale", "null", "null" },
        { "custom code becomes its hash", 1, "Abcd", nullptr, "null", "NString:" + hashOf("Abcd") },
        { "custom hash is kept", 1, "Abcd", "kept", "null", "NString:kept" },
        { "custom hash without code", 1, nullptr, "kept", "null", "NString:kept" },
        { "disabled is left alone", 2, "Abcd", "h", "NString:Abcd", "NString:h" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        settings->setIntForKey(c.mode, kQVAgentAccessCodeMode);
        if (c.code)
            settings->setObjectForKey(str(c.code), kQVAgentAccessCode);
        if (c.hash)
            settings->setObjectForKey(str(c.hash), kQVAgentAccessCodeHash);
        QVAgentPrefs::syncAccessCodeHash(settings);
        EXPECT_EQ(propOf(settings, kQVAgentAccessCode), c.codeAfter);
        EXPECT_EQ(propOf(settings, kQVAgentAccessCodeHash), c.hashAfter);
    }
}

// Stores written by Debian's Python (plistlib) and read by load; stores
// written by save and read by plistlib.
class QVAgentPrefsStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NOracle::available(NOracle::kPython))
            ZU_REAL_SERVER_MISSING("no " << NOracle::kPython);
    }

    std::string storePath() const { return m_folder.join("store.plist"); }

    // Writes the store with Python: `entries` is the body of a dict literal;
    // b(x) is x as binary property-list data (the older records).
    void writeStore(const std::string& entries)
    {
        std::string program = "import plistlib, sys\n"
                              "def b(x): return plistlib.dumps(x, fmt=plistlib.FMT_BINARY)\n"
                              "d = {"
            + entries
            + "}\n"
              "open(sys.stdin.read(), 'wb').write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY))\n";
        std::string path = storePath();
        std::string output;
        ASSERT_TRUE(NOracle::python(program, std::vector<uint8_t>(path.begin(), path.end()), output)) << output;
    }

    // Python's reading of the store: one "key type value" line per entry,
    // sorted, then the file's permission bits.
    std::string readStore()
    {
        std::string program = "import plistlib, sys, os\n"
                              "path = sys.stdin.read()\n"
                              "d = plistlib.load(open(path, 'rb'))\n"
                              "for k in sorted(d):\n"
                              "    v = d[k]\n"
                              "    print(k, type(v).__name__, v.hex() if isinstance(v, bytes) else v)\n"
                              "print('mode', oct(os.stat(path).st_mode & 0o777))\n";
        std::string path = storePath();
        std::string output;
        EXPECT_TRUE(NOracle::python(program, std::vector<uint8_t>(path.begin(), path.end()), output)) << output;
        return output;
    }

    NSmartPtr<QVAgentSettings> loaded(int32_t variant = kQVAgentPrefsVariantQuickConnect)
    {
        NSmartPtr<NAppSettingsFile> store = NMakeObject<NAppSettingsFile>(filetest::str(storePath()).get());
        NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
        QVAgentPrefs::load(variant, store, settings);
        return settings;
    }

    NResult saved(QVAgentSettings* settings, int32_t variant = kQVAgentPrefsVariantQuickConnect)
    {
        NSmartPtr<NAppSettingsFile> store = NMakeObject<NAppSettingsFile>(filetest::str(storePath()).get());
        return QVAgentPrefs::save(variant, settings, store);
    }

    filetest::TemporaryDirectory m_folder;
};

TEST_F(QVAgentPrefsStoreTest, OlderAccessCodeRecords)
{
    struct Case {
        const char* name;
        std::string record; // Python expression of the record, or empty for none
        int32_t mode;
        int32_t timeout;
        const char* code;
        std::string hash;
        bool takenOver;
    };
    const std::string defaultHash = "null";
    const Case cases[] = {
        { "automatic, one day", "b({'kQVAgentAccessCodeMode': 0, 'kQVAgentAccessCodeExpirationTimeout': 86400, "
                                "'kQVAgentAccessCode': 'Kq4821'})",
            0, 86400, "Kq4821", hashOf("Kq4821"), true },
        { "automatic, never", "b({'kQVAgentAccessCodeMode': 0, 'kQVAgentAccessCodeExpirationTimeout': -1})", 0, -1,
            "null", "null", true },
        { "automatic with a lifetime the windows never offered",
            "b({'kQVAgentAccessCodeMode': 0, 'kQVAgentAccessCodeExpirationTimeout': 7200, "
            "'kQVAgentAccessCode': 'Kq4821'})",
            0, 21600, "null", defaultHash, false },
        { "automatic without lifetime", "b({'kQVAgentAccessCodeMode': 0, 'kQVAgentAccessCode': 'Kq4821'})", 0, 21600,
            "null", defaultHash, false },
        { "custom, four characters",
            "b({'kQVAgentAccessCodeMode': 1, 'kQVAgentAccessCodeExpirationTimeout': 3600, "
            "'kQVAgentAccessCode': 'abcd'})",
            1, -1, "null", hashOf("abcd"), true },
        { "custom, three characters", "b({'kQVAgentAccessCodeMode': 1, 'kQVAgentAccessCode': 'abc'})", 0, 21600,
            "null", defaultHash, false },
        { "custom without code", "b({'kQVAgentAccessCodeMode': 1})", 0, 21600, "null", defaultHash, false },
        { "disabled", "b({'kQVAgentAccessCodeMode': 2, 'kQVAgentAccessCode': 'abcd'})", 2, 21600, "null", "null",
            true },
        { "unknown mode", "b({'kQVAgentAccessCodeMode': 3})", 0, 21600, "null", defaultHash, false },
        { "mode of another class", "b({'kQVAgentAccessCodeMode': 'custom'})", 0, 21600, "null", defaultHash, false },
        { "no dictionary", "b(['kQVAgentAccessCodeMode'])", 0, 21600, "null", defaultHash, false },
        { "no property list", "b'bplist00 broken'", 0, 21600, "null", defaultHash, false },
        { "not data", "'abcd'", 0, 21600, "null", defaultHash, false },
        { "no record", "", 0, 21600, "null", defaultHash, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeStore(c.record.empty() ? std::string() : "'kQVAgentSettingAC': " + c.record);
        NLogCapture log;
        NSmartPtr<QVAgentSettings> settings = loaded();
        const std::string& logged = log.text();
        EXPECT_EQ(settings->accessCodeMode(), c.mode);
        EXPECT_EQ(settings->accessCodeExpirationTimeout(), c.timeout);
        EXPECT_EQ(propOf(settings, kQVAgentAccessCode), c.code == std::string("null") ? "null" : std::string("NString:") + c.code);
        EXPECT_EQ(propOf(settings, kQVAgentAccessCodeHash), c.hash == "null" ? "null" : "NString:" + c.hash);
        EXPECT_EQ(settings->accessCodeLastUpdateTime(), 0.0);
        EXPECT_EQ(logged.find("failed to decode AC settings, using defaults.") == std::string::npos, c.takenOver)
            << logged;
        EXPECT_EQ(logged.find("We have old win32 ac settings") != std::string::npos, !c.record.empty()) << logged;
        // The code never reaches the log.
        EXPECT_EQ(logged.find("Kq4821"), std::string::npos) << logged;
    }
}

TEST_F(QVAgentPrefsStoreTest, StoredAccessCodes)
{
    struct Case {
        const char* name;
        std::string entries;
        int32_t mode;
        int32_t timeout;
        const char* code;
        std::string hash;
    };
    const Case cases[] = {
        // A generated code comes back from its Base64 form with its hash.
        { "automatic, Base64 only",
            "'kQVAgentAccessCodeMode': 0, 'kQVAgentAccessCodeCrypted': 'S3E0ODIx', "
            "'kQVAgentAccessCodeHash': 'stale'",
            0, 21600, "Kq4821", hashOf("Kq4821") },
        { "Base64 wins over a plain code",
            "'kQVAgentAccessCodeMode': 0, 'kQVAgentAccessCode': 'Zz0000', 'kQVAgentAccessCodeCrypted': 'S3E0ODIx'",
            0, 21600, "Kq4821", hashOf("Kq4821") },
        { "bad Base64 drops the code", "'kQVAgentAccessCodeMode': 0, 'kQVAgentAccessCodeCrypted': 'S3E0*DIx'", 0,
            21600, "null", "null" },
        { "custom with a plain code keeps only the hash", "'kQVAgentAccessCodeMode': 1, 'kQVAgentAccessCode': 'abcd'",
            1, 21600, "null", hashOf("abcd") },
        { "short timeout is raised", "'kQVAgentAccessCodeMode': 0, 'kQVAgentAccessCodeExpirationTimeout': 600", 0,
            3600, "null", "null" },
        { "zero timeout is raised", "'kQVAgentAccessCodeMode': 0, 'kQVAgentAccessCodeExpirationTimeout': 0.0", 0,
            3600, "null", "null" },
        { "never stays", "'kQVAgentAccessCodeMode': 0, 'kQVAgentAccessCodeExpirationTimeout': -1", 0, -1, "null",
            "null" },
        { "a stored mode wins over an older record",
            "'kQVAgentAccessCodeMode': 2, 'kQVAgentSettingAC': b({'kQVAgentAccessCodeMode': 1, "
            "'kQVAgentAccessCode': 'abcd'})",
            2, 21600, "null", "null" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeStore(c.entries);
        NSmartPtr<QVAgentSettings> settings = loaded();
        EXPECT_EQ(settings->accessCodeMode(), c.mode);
        EXPECT_EQ(settings->accessCodeExpirationTimeout(), c.timeout);
        EXPECT_EQ(propOf(settings, kQVAgentAccessCode),
            c.code == std::string("null") ? "null" : std::string("NString:") + c.code);
        EXPECT_EQ(propOf(settings, kQVAgentAccessCodeHash), c.hash == "null" ? "null" : "NString:" + c.hash);
        EXPECT_EQ(propOf(settings, kQVAgentAccessCodeCrypted), "null");
    }
}

TEST_F(QVAgentPrefsStoreTest, ValuesOfTheWrongClassAreDropped)
{
    writeStore("'kQVAgentAccessCodeMode': 0, "
               "'listen_udp_ports': '5900,70000', 'listen_tcp_ports': '5900,5901', "
               "'additional_candidates': ['tcp://h:1'], "
               "'disable_udp': 'yes-secret-text', 'disable_local_tcp': 1, "
               "'proxy_port': '8080', 'proxy_mode': 7, "
               "'kQVAgentAccessCodeExpirationTimeout': '3600', "
               "'accessCodeLastUpdateTS': 765432100.9, "
               "'lastImportedDigest': b'\\x01\\x02', "
               "'kQVAgentSettingGSURL1New': 'https://gw.example.invalid/x', "
               "'kQVAgentShouldStart': True, 'force_single_koba_session': True, 'unknown_key': 5");
    NLogCapture log;
    NSmartPtr<QVAgentSettings> settings = loaded();
    const std::string& logged = log.text();
    struct Case {
        NString* key;
        const char* prop;
    };
    const Case cases[] = {
        { kQVAgentListenUDPPorts, "null" },
        { kQVAgentListenTCPPorts, "NArray:[5900, 5901]" },
        { kQVAgentAdditionalCandidates, "null" },
        { kQVAgentDisableUDP, "null" },
        { kQVAgentDisableLocalTCP, "NNumber:true" },
        { kQVAgentProxyPort, "null" },
        // A "string" entry keeps whatever class it holds; reads fall back.
        { kQVAgentProxyMode, "NNumber:7" },
        { kQVAgentAccessCodeExpirationTimeout, "null" },
        { kQVAgentAccessCodeLastUpdateTS, "NNumber:765432100" },
        { kQVAgentLastImportedDigest, "NData:<data: 0102>" },
        { kQVAgentSettingGSURL1New, "NString:https://gw.example.invalid/x" },
        // Not in the quick-connect set.
        { kQVAgentShouldStart, "null" },
        { kQVAgentForceSingleKobaSession, "null" },
        { NSTR("unknown_key"), "null" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(propOf(settings, c.key), c.prop) << c.key->stdString();
    EXPECT_EQ(settings->accessCodeExpirationTimeout(), 21600);
    EXPECT_NE(logged.find("stored value of disable_udp is no number, ignored"), std::string::npos) << logged;
    EXPECT_NE(logged.find("stored list listen_udp_ports cannot be read, dropped"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("yes-secret-text"), std::string::npos) << logged;

    // The full set reads what the reduced one leaves.
    NSmartPtr<QVAgentSettings> full = loaded(kQVAgentPrefsVariantFull);
    EXPECT_EQ(propOf(full, kQVAgentShouldStart), "NNumber:true");
    EXPECT_EQ(propOf(full, kQVAgentForceSingleKobaSession), "NNumber:true");
}

TEST_F(QVAgentPrefsStoreTest, OlderServicesRecord)
{
    writeStore("'kQVAgentAccessCodeMode': 0, 'kQVAgentServices': b(["
               "{'serviceType': 'vnc', 'servicePort': 5900, 'serviceIsOnline': True}, "
               "{'serviceType': 'ssh', 'servicePort': 22}, 'junk', "
               "{'serviceType': 'rdp', 'servicePort': 3389, 'serviceIsOnline': False}])");
    NLogCapture log;
    NSmartPtr<QVAgentSettings> settings = loaded();
    EXPECT_TRUE(settings->boolForKey(kQVAgentEnableVNC));
    EXPECT_EQ(settings->intForKey(kQVAgentVNCPort), 5900);
    EXPECT_TRUE(settings->boolForKey(kQVAgentEnableRDP));
    EXPECT_EQ(settings->intForKey(kQVAgentRDPPort), 3389);
    EXPECT_NE(log.text().find("services loaded [vnc:5900 online, ssh:22 offline, rdp:3389 offline]."),
        std::string::npos)
        << log.text();

    // A record that is no list of services changes nothing.
    writeStore("'kQVAgentAccessCodeMode': 0, 'kQVAgentServices': b({'serviceType': 'vnc'})");
    settings = loaded();
    EXPECT_FALSE(settings->boolForKey(kQVAgentEnableVNC));
}

TEST_F(QVAgentPrefsStoreTest, SaveWritesWhatPythonReads)
{
    // What an older version left, and values the current modes no longer
    // use.
    writeStore("'kQVAgentServices': b([]), 'proxy_host': 'old-proxy', 'kQVAgentAccessCodeHash': 'old-hash', "
               "'settings_password_hash': 'old-password', 'listen_tcp_ports': '22', "
               "'kQVAgentShouldStart': True, 'other_app_key': 'kept'");
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    settings->setObjectForKey(NSTR("AB1234"), kQVAgentAccessCode);
    settings->setIntForKey(3600, kQVAgentAccessCodeExpirationTimeout);
    NSmartPtr<NNumber> time;
    NNumber::withDouble(765432100.0, time);
    settings->setObjectForKey(time, kQVAgentAccessCodeLastUpdateTS);
    NSmartPtr<NArray> ports;
    NArray::withObjects({ integer(5900).get(), integer(5901).get() }, ports);
    settings->setObjectForKey(ports, kQVAgentListenUDPPorts);
    NSmartPtr<NArray> candidates;
    NArray::withObjects({ str("tcp://10.0.0.2:5950").get(), str("tcp://h:1").get() }, candidates);
    settings->setObjectForKey(candidates, kQVAgentAdditionalCandidates);
    NSmartPtr<NNumber> yes;
    NNumber::withBool(true, yes);
    settings->setObjectForKey(yes, kQVAgentDisableUDP);
    settings->setObjectForKey(yes, kQVAgentShouldStart);
    settings->setObjectForKey(NSTR("7"), kQVAgentConfigVersion);

    ASSERT_EQ(saved(settings).m_code, 0);
    std::string expected = "additional_candidates str tcp://10.0.0.2:5950,tcp://h:1\n"
                           "check_for_updates_automatically bool True\n"
                           "config_version str 7\n"
                           "disable_hw_h264 bool False\n"
                           "disable_local_tcp bool False\n"
                           "disable_opencl bool False\n"
                           "disable_udp bool True\n"
                           "enable_connection_informer bool True\n"
                           "enable_screen_sharing bool True\n"
                           "hide_tray_icon_if_not_controlled bool False\n"
                           "kQVAgentAccessCodeCrypted str QUIxMjM0\n"
                           "kQVAgentAccessCodeExpirationTimeout int 3600\n"
                           "kQVAgentAccessCodeHash str old-hash\n"
                           "kQVAgentAccessCodeMode int 0\n"
                           "kQVAgentSettingGSURL1New str https://gateway.zu.invalid/\n"
                           "kQVAgentShouldStart bool True\n"
                           "listen_udp_ports str 5900,5901\n"
                           "other_app_key str kept\n"
                           "proxy_host str old-proxy\n"
                           "proxy_mode str none\n"
                           "settings_password_hash str old-password\n"
                           "settings_password_type str none\n"
                           "accessCodeLastUpdateTS float 765432100.0\n"
                           "mode 0o600\n";
    std::vector<std::string> lines;
    for (size_t start = 0; start < expected.size();) {
        size_t end = expected.find('\n', start);
        lines.push_back(expected.substr(start, end - start));
        start = end + 1;
    }
    std::string read = readStore();
    for (const std::string& line : lines)
        EXPECT_NE(read.find(line + "\n"), std::string::npos) << line << " not in\n" << read;
    // Gone: the older services record and the list whose value is gone. The
    // plain code is never stored.
    for (const char* key : { "kQVAgentServices", "listen_tcp_ports", "kQVAgentAccessCode ", "lastImportedDigest" })
        EXPECT_EQ(read.find(key), std::string::npos) << key << " in\n" << read;
    EXPECT_EQ(read.find("AB1234"), std::string::npos) << read;

    // Loading what was saved gives the same settings back, the hash derived
    // from the code.
    NSmartPtr<QVAgentSettings> again = loaded();
    EXPECT_EQ(propOf(again, kQVAgentAccessCode), "NString:AB1234");
    EXPECT_EQ(propOf(again, kQVAgentAccessCodeHash), "NString:" + hashOf("AB1234"));
    EXPECT_EQ(propOf(again, kQVAgentListenUDPPorts), "NArray:[5900, 5901]");
    EXPECT_EQ(propOf(again, kQVAgentAdditionalCandidates), "NArray:[tcp://10.0.0.2:5950, tcp://h:1]");
    EXPECT_EQ(again->accessCodeExpirationTimeout(), 3600);
}

TEST_F(QVAgentPrefsStoreTest, SaveInCustomModeKeepsTheHashOnly)
{
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    settings->setIntForKey(kQVAccessCodeModeCustom, kQVAgentAccessCodeMode);
    settings->setObjectForKey(NSTR("h4sh"), kQVAgentAccessCodeHash);
    settings->setObjectForKey(NSTR("custom"), kQVAgentProxyMode);
    settings->setObjectForKey(NSTR("proxy.example.invalid"), kQVAgentProxyHost);
    settings->setIntForKey(1080, kQVAgentProxyPort);
    settings->setObjectForKey(NSTR("pw"), kQVAgentProxyPassword);
    ASSERT_EQ(saved(settings).m_code, 0);
    std::string read = readStore();
    for (const char* line : { "kQVAgentAccessCodeHash str h4sh\n", "kQVAgentAccessCodeMode int 1\n",
             "proxy_host str proxy.example.invalid\n", "proxy_port int 1080\n", "proxy_password str pw\n",
             "accessCodeLastUpdateTS int 0\n" })
        EXPECT_NE(read.find(line), std::string::npos) << line << " not in\n" << read;
    EXPECT_EQ(read.find("kQVAgentAccessCodeCrypted"), std::string::npos) << read;
    EXPECT_EQ(read.find("kQVAgentAccessCodeExpirationTimeout"), std::string::npos) << read;
    // Nothing to write for a field the settings no longer hold: removed.
    settings->setObjectForKey(nullptr, kQVAgentProxyPassword);
    ASSERT_EQ(saved(settings).m_code, 0);
    EXPECT_EQ(readStore().find("proxy_password"), std::string::npos);
}

TEST_F(QVAgentPrefsStoreTest, FailedWriteIsReported)
{
    // A store whose file lies under a regular file can never be written.
    writeStore("");
    NSmartPtr<NAppSettingsFile> store
        = NMakeObject<NAppSettingsFile>(filetest::str(storePath() + "/below/store.plist").get());
    NSmartPtr<QVAgentSettings> settings = agenttest::freshSettings();
    NLogCapture log;
    NResult result = QVAgentPrefs::save(kQVAgentPrefsVariantQuickConnect, settings, store);
    EXPECT_LT(result.m_code, 0);
    EXPECT_NE(log.text().find("failed to save prefs."), std::string::npos) << log.text();
}

} // namespace
