#include "agent/QVAgentPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/QVAgentSettingsKeys.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NOracle.h"
#include "tests/support/NTestRealServers.h"

namespace {

using namespace agenttest;

// The policy document as Python's json writes it from a Python literal.
bool policyJSON(const std::string& literal, std::string& out)
{
    return NOracle::python("import sys,json;sys.stdout.write(json.dumps(eval(sys.stdin.read())))",
        std::vector<uint8_t>(literal.begin(), literal.end()), out);
}

NSmartPtr<NData> policyBytes(const std::string& text)
{
    NSmartPtr<NData> data;
    NData::withBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), data);
    return data;
}

struct PolicyCase {
    const char* name;
    std::string document; // a Python literal
    int32_t result;
    std::vector<std::pair<NString*, const char*>> expected; // props values as shown()
    const char* logLine;                                    // a line the log must hold, or null
};

class PolicyApplyTest : public ::testing::TestWithParam<PolicyCase> { };

TEST_P(PolicyApplyTest, MapsTheSwitches)
{
    if (!NOracle::available(NOracle::kPython))
        ZU_REAL_SERVER_MISSING("no python3");
    const PolicyCase& c = GetParam();
    std::string json;
    ASSERT_TRUE(policyJSON(c.document, json)) << c.document;
    NSmartPtr<QVAgentSettings> settings = freshSettings();
    settings->setObjectForKey(integer(3390), kQVAgentRDPPort);
    settings->props()->setBoolForKey(true, kQVAgentDisableHWH264);
    NLogCapture log;
    EXPECT_EQ(c.result, QVAgentPolicy::apply(policyBytes(json), settings).m_code);
    for (const auto& [key, value] : c.expected)
        EXPECT_EQ(value, propOf(settings, key)) << text(key);
    if (c.logLine)
        EXPECT_NE(std::string::npos, log.text().find(c.logLine)) << log.text();
}

const char* const kT = "NNumber:true";
const char* const kF = "NNumber:false";
const char* const kUnset = "null";

INSTANTIATE_TEST_SUITE_P(Cases, PolicyApplyTest,
    ::testing::Values(
        PolicyCase { "RemovingStillApplies",
            "{'state':'removing','subject':{'enabled':True,'settings':{'remote_connection_protocols':"
            "{'koba':{'enabled':False}}}}}",
            0, { { kQVAgentIsPolicyDeployed, kF }, { kQVAgentIsPolicyEnabled, kT }, { kQVAgentSettingQVP2, kF } },
            nullptr },
        PolicyCase { "StatesThatDeploy", "{'state':'updating','subject':{'enabled':0,'settings':{}}}", 0,
            { { kQVAgentIsPolicyDeployed, kT }, { kQVAgentIsPolicyEnabled, kF } }, nullptr },
        PolicyCase { "NoState", "{'subject':{'enabled':1,'settings':{}}}", -1, { { kQVAgentIsPolicyDeployed, kUnset } },
            "Unknown policy deploy state (null), failing" },
        PolicyCase { "UnknownState", "{'state':'Deployed','subject':{'enabled':1,'settings':{}}}", -1, {},
            "Unknown policy deploy state Deployed, failing" },
        PolicyCase { "NoSubject", "{'state':'adding'}", -1, { { kQVAgentIsPolicyDeployed, kT } },
            "No subject in policy" },
        PolicyCase { "NoEnabled", "{'state':'adding','subject':{'enabled':'yes','settings':{}}}", -1,
            { { kQVAgentIsPolicyEnabled, kUnset } }, "No enabled in policy" },
        PolicyCase { "NoSettings", "{'state':'adding','subject':{'enabled':True,'settings':[]}}", -1,
            { { kQVAgentIsPolicyEnabled, kT } }, "No settings in policy" },
        PolicyCase { "EmptyKobaTakesDefaults",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'remote_connection_protocols':{'koba':{}}}}}",
            0,
            { { kQVAgentSettingQVP2, kT }, { kQVAgentLockScreenOnConsoleSessionDisconnect, kF },
                { kQVAgentForceSingleKobaSession, kF }, { kQVAgentAllowAdminConnectAnyKobaSession, kT },
                { kQVAgentAllowKobaSessionCreation, kF }, { kQVAgentDisableClipboardSynchronization, kF },
                { kQVAgentEnableRDP, kUnset } },
            nullptr },
        PolicyCase { "KobaSwitchesAndClipboardInverted",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'remote_connection_protocols':{'koba':"
            "{'enabled':True,'lock_workload_when_disconnect':True,'allow_only_one_user':1,"
            "'allow_admin_connect_to_user_session':False,'allow_system_session_creation':True,"
            "'allow_clipboard_synchronization':False}}}}}",
            0,
            { { kQVAgentLockScreenOnConsoleSessionDisconnect, kT }, { kQVAgentForceSingleKobaSession, kT },
                { kQVAgentAllowAdminConnectAnyKobaSession, kF }, { kQVAgentAllowKobaSessionCreation, kT },
                { kQVAgentDisableClipboardSynchronization, kT } },
            nullptr },
        PolicyCase { "EnabledKinds",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'remote_connection_protocols':{"
            "'koba':{'enabled':0},'rdp':{'enabled':'yes'},'apple_screen_sharing':{'enabled':False}}}}}",
            0, { { kQVAgentSettingQVP2, kF }, { kQVAgentEnableRDP, kT }, { kQVAgentEnableVNC, kF } }, nullptr },
        PolicyCase { "RdpWithoutPortKeepsIt",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'remote_connection_protocols':{"
            "'rdp':{},'apple_screen_sharing':{'enabled':True,'port':5905}}}}}",
            0,
            { { kQVAgentEnableRDP, kT }, { kQVAgentRDPPort, "NNumber:3390" }, { kQVAgentEnableVNC, kT },
                { kQVAgentVNCPort, "NNumber:5905" } },
            nullptr },
        PolicyCase { "ProtocolThatIsNoObjectStops",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'remote_connection_protocols':{"
            "'koba':{'enabled':False},'rdp':True},'security_settings':{'show_workload_controlled_remotely':True}}}}",
            -1,
            { { kQVAgentSettingQVP2, kF }, { kQVAgentEnableRDP, kUnset },
                { kQVAgentEnableConnectionInformer, kUnset } },
            "Failed to parse bool from dict, key enabled" },
        PolicyCase { "SecurityAndAuditOnlyWhatIsThere",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'security_settings':"
            "{'ask_user_permission_to_take_screenshot':True},'audit_settings':{'track_last_logged_on_users':False}}}}",
            0,
            { { kQVAgentAskUserOnScreenshot, kT }, { kQVAgentEnableConnectionInformer, kUnset },
                { kQVAgentTrackLastLoggedOnUser, kF } },
            nullptr },
        PolicyCase { "VideoSwitchesInverted",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'remote_connection_video_settings':"
            "{'hardware_h264_encode_enabled':True,'opencl_acceleration_enabled':False}}}}",
            0, { { kQVAgentDisableHWH264, kF }, { kQVAgentDisableOpenCL, kT }, { kQVAgentDisableDD, kUnset } },
            nullptr },
        PolicyCase { "VideoMissingKeyKeeps",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'remote_connection_video_settings':{}}}}", 0,
            { { kQVAgentDisableHWH264, kT } }, nullptr },
        PolicyCase { "WorkloadDefaults",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'workload_management':"
            "{'file_transfer':{},'screenshots_transmission':{}}}}}",
            0, { { kQVAgentSettingQVPFT, kT }, { kQVAgentSettingScreenshot, kF } }, nullptr },
        PolicyCase { "WorkloadWithoutFileTransferStops",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'remote_connection_protocols':{'koba':"
            "{'enabled':False}},'security_settings':{'show_workload_controlled_remotely':True},'audit_settings':"
            "{'track_last_logged_on_users':True},'workload_management':{'screenshots_transmission':{'enabled':True}},"
            "'remote_connection_video_settings':{'hardware_h264_encode_enabled':True}}}}",
            -1,
            { { kQVAgentSettingQVP2, kF }, { kQVAgentEnableConnectionInformer, kT },
                { kQVAgentTrackLastLoggedOnUser, kT }, { kQVAgentSettingQVPFT, kUnset },
                { kQVAgentSettingScreenshot, kUnset }, { kQVAgentDisableHWH264, kT } },
            "Failed to parse bool from dict" },
        PolicyCase { "WorkloadWithoutScreenshotsKeepsFileTransfer",
            "{'state':'deployed','subject':{'enabled':True,'settings':{'workload_management':"
            "{'file_transfer':{'enabled':False}}}}}",
            -1, { { kQVAgentSettingQVPFT, kF }, { kQVAgentSettingScreenshot, kUnset } }, nullptr }),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST(PolicyApply, TextThatIsNoPolicyIsRejected)
{
    NLogCapture log;
    struct {
        std::string bytes;
        bool parseLogged;
    } cases[] = {
        { "", true }, { "{\"state\":", true }, { "[1,2]", false }, { "\"deployed\"", false },
        { std::string("{\"state\":\"\xff\"}"), false },
    };
    for (const auto& c : cases) {
        NSmartPtr<QVAgentSettings> settings = freshSettings();
        EXPECT_EQ(-1, QVAgentPolicy::apply(policyBytes(c.bytes), settings).m_code) << c.bytes;
        EXPECT_EQ(0u, settings->props()->count()) << c.bytes;
    }
    EXPECT_EQ(-1, QVAgentPolicy::apply(nullptr, freshSettings()).m_code);
    EXPECT_NE(std::string::npos, log.text().find("Policy json parsing failed"));
}

TEST(PolicyApply, ReadBoolNeedsADictionary)
{
    NSmartPtr<NMutableDictionary> object;
    NMutableDictionary::create(object);
    object->setObjectForKey(integer(7), str("n"));
    object->setObjectForKey(str("true"), str("s"));
    bool value = false;
    EXPECT_EQ(0, QVAgentPolicy::readBool(object, str("n"), false, &value).m_code);
    EXPECT_TRUE(value);
    EXPECT_EQ(0, QVAgentPolicy::readBool(object, str("s"), false, &value).m_code);
    EXPECT_FALSE(value);
    EXPECT_EQ(0, QVAgentPolicy::readBool(object, str("missing"), true, &value).m_code);
    EXPECT_TRUE(value);
    NLogCapture log;
    EXPECT_EQ(-1, QVAgentPolicy::readBool(str("text"), str("n"), true, &value).m_code);
    EXPECT_NE(std::string::npos, log.text().find("Failed to parse bool from dict, key n, dict text"));
}

} // namespace
