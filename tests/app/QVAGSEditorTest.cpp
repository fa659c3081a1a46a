// The gateway sheet: its choice states at opening, the address rules, each
// check result with its message, a check that counts only for the address
// it checked, OK storing the trimmed address without the trusted users,
// Return and Escape in the field, and the real agent's check against the
// loopback test gateway answering with success and each kind of failure.

#include "app/QVAGSEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/http/NHTTPCookieManager.h"
#include "ZuShared/http/NProxyInfo.h"
#include "ZuShared/net/NProxySettings.h"
#include "ZuShared/system/NURL.h"
#include "agent/QVAgent.h"
#include "agent/QVAgentSettingsKeys.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/transport/QVGSTestGateway.h"

using namespace apptest;

namespace {

constexpr const char* kEditor = QVAGSEditor::kWindowIdentifier;
constexpr char kStandard[] = "https://gateway.zu.invalid/";
constexpr char kAlternative[] = "https://cloud.zu.invalid/";
constexpr char kValid[] = "The gateway settings are valid.";

// Records the checks it is asked for and the settings it is given; the
// test answers a check through the agent's list.
class EditorAgent : public FakeAgent {
    N_CLASS(EditorAgent, FakeAgent)
public:
    void checkConnectivity(NURL* url, NObject*) override
    {
        NSmartPtr<NString> address;
        if (url)
            url->absoluteString(address);
        checks.push_back(text(address));
    }
    // A copy, as the agent hands out.
    void copySettings(NSmartPtr<QVAgentSettings>& out) override
    {
        NSmartPtr<NObject> copy;
        m_settings->copy(copy);
        out = NCast<QVAgentSettings>(copy.get());
    }
    void applySettings(QVAgentSettings* settings) override { applied.emplace_back(settings); }
    void answer(int32_t result) { connectivityChecked.invoke(nullptr, result); }

    std::vector<std::string> checks;
    std::vector<NSmartPtr<QVAgentSettings>> applied;
};

// The settings window's stand-in: the editor is a sheet on it.
class SheetRecorder : public NObject {
    N_CLASS(SheetRecorder, NObject)
public:
    void ended(NUiWindow*, int64_t code) { codes.push_back(code); }
    std::vector<int64_t> codes;
};

class GSEditorTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        editorAgent = NMakeObject<EditorAgent>();
        editorAgent->m_settings = agenttest::freshSettings();
        editorAgent->m_state = kQVAgentStateConnected;
        NUiWindow::create(str("Settings"), parent);
        parent->makeKeyAndOrderFront();
    }
    void TearDown() override
    {
        editor = nullptr;
        parent = nullptr;
        AppTest::TearDown();
    }

    void storeGateway(const char* address)
    {
        editorAgent->m_settings->setObjectForKey(address ? str(address).get() : nullptr, kQVAgentSettingGSURL1New);
    }
    void open(MQVAgent* agent = nullptr)
    {
        QVAGSEditor::initWithAgent(agent ? agent : static_cast<MQVAgent*>(editorAgent.get()), editor);
        ASSERT_TRUE(parent->beginSheet(editor->window(), NUiSheetCompletion::createWeak(sheets.get(),
                                                             &SheetRecorder::ended)));
    }

    NUiButton* button(const char* name) { return driver.controlAs<NUiButton>(kEditor, name); }
    bool enabled(const char* name) { return driver.control(kEditor, name)->isEnabled(); }
    bool on(const char* name) { return button(name)->state() == kNUiStateOn; }
    std::string field()
    {
        NSmartPtr<NString> value;
        driver.controlAs<NUiTextField>(kEditor, "m_gsURLField")->stringValue(value);
        return text(value);
    }
    std::string status()
    {
        NSmartPtr<NString> value;
        driver.controlAs<NUiLabel>(kEditor, "m_checkStatusLabel")->stringValue(value);
        return text(value);
    }
    void chooseCustom(const char* address)
    {
        ASSERT_TRUE(driver.click(kEditor, "m_customButton"));
        ASSERT_TRUE(driver.replaceText(kEditor, "m_gsURLField", address));
    }
    // Clicks "Validate gateway" and answers with `result` on a later turn.
    void check(int32_t result)
    {
        ASSERT_TRUE(driver.click(kEditor, "m_checkButton"));
        EXPECT_EQ(status(), "Validating...");
        EXPECT_FALSE(enabled("m_okButton"));
        editorAgent->answer(result);
        // Delivered on a later turn of the main loop, never inside the call.
        EXPECT_TRUE(editor->isChecking());
        driver.pumpFor(0.02);
        EXPECT_FALSE(editor->isChecking());
    }
    std::string applied(NString* key)
    {
        if (editorAgent->applied.empty())
            return "<not applied>";
        NSmartPtr<NString> value;
        editorAgent->applied.back()->stringForKey(key, value);
        return text(value);
    }

    NSmartPtr<EditorAgent> editorAgent;
    NSmartPtr<QVAGSEditor> editor;
    NSmartPtr<NUiWindow> parent;
    NSmartPtr<SheetRecorder> sheets = NMakeObject<SheetRecorder>();
    NUiDriver driver;
};

TEST_F(GSEditorTest, OpensInTheStoredChoice)
{
    struct Case {
        const char* what;
        const char* stored; // null: the built-in default
        int32_t state;
        bool standard;
        const char* field;
        bool radiosEnabled;
        bool fieldEnabled;
        bool validateEnabled;
        bool okEnabled;
    };
    const Case cases[] = {
        { "built-in gateway", nullptr, kQVAgentStateConnected, true, "", true, false, false, true },
        { "standard stored", kStandard, kQVAgentStateConnecting, true, "", true, false, false, true },
        { "the cloud's second address", kAlternative, kQVAgentStateConnected, true, "", true, false, false, true },
        // Stored once, checked then: it is checked again before OK.
        { "custom stored", "https://gw.example.net/", kQVAgentStateConnected, false, "https://gw.example.net/", true,
            true, true, false },
        { "no background process", "https://gw.example.net/", kQVAgentStateNoDaemon, false,
            "https://gw.example.net/", false, false, false, false },
        { "no background process, standard", nullptr, kQVAgentStateNoDaemon, true, "", false, false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storeGateway(c.stored);
        editorAgent->m_state = c.state;
        open();
        NSmartPtr<NString> title;
        driver.controlAs<NUiLabel>(kEditor, "m_titleLabel")->stringValue(title);
        EXPECT_EQ(text(title), "Morvane Sundrell gateway");
        EXPECT_EQ(on("m_standardButton"), c.standard);
        EXPECT_EQ(on("m_customButton"), !c.standard);
        EXPECT_EQ(field(), c.field);
        EXPECT_EQ(enabled("m_standardButton"), c.radiosEnabled);
        EXPECT_EQ(enabled("m_customButton"), c.radiosEnabled);
        EXPECT_EQ(enabled("m_gsURLField"), c.fieldEnabled);
        EXPECT_EQ(enabled("m_checkButton"), c.validateEnabled);
        EXPECT_EQ(enabled("m_okButton"), c.okEnabled);
        EXPECT_TRUE(enabled("m_cancelButton"));
        EXPECT_EQ(status(), "");
        ASSERT_TRUE(driver.click(kEditor, "m_cancelButton"));
    }
    EXPECT_EQ(sheets->codes, std::vector<int64_t>(std::size(cases), QVAGSEditor::kSheetCodeCancel));
    EXPECT_TRUE(editorAgent->applied.empty());

    // The second address opens as standard; OK stores the built-in one.
    storeGateway(kAlternative);
    editorAgent->m_state = kQVAgentStateConnected;
    open();
    ASSERT_TRUE(driver.click(kEditor, "m_okButton"));
    EXPECT_EQ(applied(kQVAgentSettingGSURL1New), kStandard);
}

TEST_F(GSEditorTest, OnlyLowerCaseHttpAndHttpsAddressesCanBeChecked)
{
    struct Case {
        const char* typed;
        bool valid;
    };
    const Case cases[] = {
        { "https://gw.example.net/", true },
        { "http://10.0.0.7:8080/gw", true },
        { "  https://gw.example.net  ", true },
        { "gw.example.net", false },
        { "ftp://gw.example.net/", false },
        { "HTTPS://gw.example.net/", false },
        { "Http://gw.example.net/", false },
        { "https://gw.example.net:99999/", false },
        { "", false },
    };
    storeGateway(nullptr);
    open();
    ASSERT_TRUE(driver.click(kEditor, "m_customButton"));
    EXPECT_TRUE(enabled("m_gsURLField"));
    EXPECT_FALSE(enabled("m_okButton"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        ASSERT_TRUE(driver.replaceText(kEditor, "m_gsURLField", c.typed));
        EXPECT_EQ(enabled("m_checkButton"), c.valid);
        // No message for a malformed address; OK waits for a check.
        EXPECT_EQ(status(), "");
        EXPECT_FALSE(enabled("m_okButton"));
    }
    // Back to the standard gateway: nothing to check.
    ASSERT_TRUE(driver.click(kEditor, "m_standardButton"));
    EXPECT_FALSE(enabled("m_gsURLField"));
    EXPECT_FALSE(enabled("m_checkButton"));
    EXPECT_TRUE(enabled("m_okButton"));
    EXPECT_TRUE(driver.control(kEditor, "m_checkStatusLabel")->isHidden());
}

TEST_F(GSEditorTest, EachResultShowsItsMessageAndOnlySuccessEnablesOK)
{
    struct Case {
        int32_t result;
        const char* message;
    };
    const Case cases[] = {
        { kQVAgentStateNoConnection, "Failed to connect to Morvane Sundrell gateway. Check your network connection." },
        { kQVAgentStateUpgradeRequired, "To use the specified gateway, update your Morvane Sundrell client." },
        { kQVAgentStateSSLError,
            "An SSL error occurred. Verify that you entered the correct Morvane Sundrell gateway URL." },
        { kQVAgentStateProxyError,
            "A proxy error occurred. Verify that you entered the correct Morvane Sundrell gateway URL and your proxy "
            "settings are valid." },
        { kQVAgentStateConnecting,
            "A Morvane Sundrell gateway error occurred. Verify that you entered the correct Morvane Sundrell gateway "
            "URL." },
        { kQVAgentStateServerError,
            "A Morvane Sundrell gateway error occurred. Verify that you entered the correct Morvane Sundrell gateway "
            "URL." },
        { kQVAgentStateSessionExpired,
            "A Morvane Sundrell gateway error occurred. Verify that you entered the correct Morvane Sundrell gateway "
            "URL." },
        { kQVAgentStateConnected, kValid },
    };
    storeGateway(nullptr);
    open();
    chooseCustom(" https://gw.example.net/gw ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        check(c.result);
        EXPECT_EQ(status(), c.message);
        EXPECT_EQ(enabled("m_okButton"), c.result == kQVAgentStateConnected);
        EXPECT_TRUE(enabled("m_checkButton"));
    }
    // Checked without the spaces, and the editor left the list each time.
    EXPECT_EQ(editorAgent->checks, std::vector<std::string>(std::size(cases), "https://gw.example.net/gw"));
    EXPECT_EQ(editorAgent->connectivityChecked.count(), 0u);
}

// The sheet shows the address as typed; the agent gets it without the
// spaces (with them it would not parse, and the agent would quietly go to
// the built-in gateway while the window says "Custom").
TEST_F(GSEditorTest, OKStoresTheCheckedAddressTrimmedAndDropsTheTrustedUsers)
{
    NSmartPtr<NMutableArray> trusted;
    NMutableArray::create(trusted);
    trusted->addObject(str("ann@example.net"));
    editorAgent->m_settings->setACL(trusted);
    storeGateway(nullptr);
    open();
    chooseCustom("  https://gw.example.net/  ");
    check(kQVAgentStateConnected);
    NLogCapture log;
    ASSERT_TRUE(driver.click(kEditor, "m_okButton"));
    EXPECT_EQ(applied(kQVAgentSettingGSURL1New), "https://gw.example.net/");
    NSmartPtr<NObject> acl;
    editorAgent->applied.back()->props()->objectForKey(kQVAgentACL, acl);
    EXPECT_FALSE(acl);
    EXPECT_EQ(sheets->codes, std::vector<int64_t> { QVAGSEditor::kSheetCodeOK });
    EXPECT_FALSE(editor->window()->isVisible());
    EXPECT_TRUE(log.contains("action: ok."));

    // Unchanged standard gateway: the trusted users go all the same.
    editorAgent->m_settings->setACL(trusted);
    open();
    ASSERT_TRUE(driver.click(kEditor, "m_okButton"));
    ASSERT_EQ(editorAgent->applied.size(), 2u);
    editorAgent->applied.back()->props()->objectForKey(kQVAgentACL, acl);
    EXPECT_FALSE(acl);
    EXPECT_EQ(applied(kQVAgentSettingGSURL1New), kStandard);
}

TEST_F(GSEditorTest, ACheckCountsOnlyForTheAddressItChecked)
{
    storeGateway("https://stored.example.net/");
    open();
    chooseCustom("https://gw.example.net/");

    // Typed on while the check runs; then the check succeeds for the old
    // text: OK stays off and no message claims the new text valid.
    ASSERT_TRUE(driver.click(kEditor, "m_checkButton"));
    ASSERT_TRUE(driver.type(kEditor, "m_gsURLField", "x"));
    NLogCapture log;
    editorAgent->answer(kQVAgentStateConnected);
    driver.pumpFor(0.02);
    EXPECT_FALSE(editor->isChecking());
    EXPECT_FALSE(enabled("m_okButton"));
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(log.contains("is for an address changed since: not counted."));

    // Checked as it stands now: OK. Typing after a success takes it away
    // until the next success.
    check(kQVAgentStateConnected);
    EXPECT_TRUE(enabled("m_okButton"));
    ASSERT_TRUE(driver.type(kEditor, "m_gsURLField", "y"));
    EXPECT_FALSE(enabled("m_okButton"));
    EXPECT_EQ(status(), "");
    check(kQVAgentStateConnected);
    EXPECT_TRUE(enabled("m_okButton"));

    // A state change puts the stored address back in the field: that one
    // was never checked.
    editorAgent->stateChanged.invoke(editorAgent.get());
    driver.pumpFor(0.02);
    EXPECT_EQ(field(), "https://stored.example.net/");
    EXPECT_FALSE(enabled("m_okButton"));

    // A check answered twice (started twice) is taken once.
    ASSERT_TRUE(driver.click(kEditor, "m_checkButton"));
    ASSERT_TRUE(driver.click(kEditor, "m_checkButton"));
    editorAgent->answer(kQVAgentStateNoConnection);
    driver.pumpFor(0.02);
    EXPECT_EQ(status(), "Failed to connect to Morvane Sundrell gateway. Check your network connection.");
    EXPECT_EQ(editorAgent->connectivityChecked.count(), 0u);
}

TEST_F(GSEditorTest, ReturnAndEscapeInTheField)
{
    struct Case {
        const char* what;
        NUiKey key;
        bool checked;
        bool handled;
        std::vector<int64_t> codes;
        size_t applied;
    };
    const Case cases[] = {
        { "Return before a check", NUiKey::Return, false, false, {}, 0 },
        { "Return once checked", NUiKey::Return, true, true, { QVAGSEditor::kSheetCodeOK }, 1 },
        { "Escape", NUiKey::Escape, false, true, { QVAGSEditor::kSheetCodeCancel }, 0 },
    };
    storeGateway(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sheets->codes.clear();
        editorAgent->applied.clear();
        open();
        chooseCustom("https://gw.example.net/");
        if (c.checked)
            check(kQVAgentStateConnected);
        EXPECT_EQ(driver.pressKey(kEditor, "m_gsURLField", c.key), c.handled);
        EXPECT_EQ(sheets->codes, c.codes);
        EXPECT_EQ(editorAgent->applied.size(), c.applied);
        if (sheets->codes.empty())
            ASSERT_TRUE(driver.click(kEditor, "m_cancelButton"));
    }
}

TEST_F(GSEditorTest, AnEditorGoneBeforeItsResultHearsNothing)
{
    storeGateway(nullptr);
    open();
    chooseCustom("https://gw.example.net/");
    ASSERT_TRUE(driver.click(kEditor, "m_checkButton"));
    ASSERT_TRUE(driver.click(kEditor, "m_cancelButton"));
    editor = nullptr;
    EXPECT_EQ(editorAgent->connectivityChecked.count(), 0u);
    EXPECT_EQ(editorAgent->stateChanged.count(), 0u);
    editorAgent->answer(kQVAgentStateConnected);
    driver.pumpFor(0.02);
}

// The real agent's one-shot check against the loopback test gateway: a
// registration answered, refused in each way the gateway client tells
// apart, a certificate nobody trusts, and a proxy that refuses the tunnel.
class GSEditorGatewayTest : public GSEditorTest {
protected:
    void SetUp() override
    {
        GSEditorTest::SetUp();
        NSmartPtr<NHTTPCookieManager> jar;
        NHTTPCookieManager::shared(jar);
        jar->removeAllCookies();
        NSmartPtr<NMutableArray> capabilities;
        NMutableArray::create(capabilities);
        capabilities->addObject(str("rc"));
        agent = NMakeObject<QVAgent>(str("com.example.zu"), str("zoro-d"), str("1.0.0"), true, capabilities.get(),
            str("hw-1"), str("sw-1"), nullptr);
        agent->applySettings(agenttest::freshSettings());
    }
    void TearDown() override
    {
        editor = nullptr;
        agent = nullptr;
        NProxySettings::setCurrent(nullptr);
        GSEditorTest::TearDown();
    }

    NSmartPtr<QVAgent> agent;
};

TEST_F(GSEditorGatewayTest, ShowsWhatTheGatewayAnswered)
{
    gstest::Gateway gateway;
    ASSERT_TRUE(gateway.start());
    std::string port = std::to_string(gateway.port());
    std::string plain = "http://127.0.0.1:" + port + "/gw";
    const std::string other = "A Morvane Sundrell gateway error occurred. Verify that you entered the correct "
                              "Morvane Sundrell gateway URL.";
    struct Case {
        const char* mode; // queued for "register"; null: none
        std::string address;
        std::string status;
        bool ok;
    };
    const Case cases[] = {
        // The gateway does not speak TLS: the negotiation fails. First, while
        // no plain connection to the port is kept for reuse.
        { nullptr, "https://127.0.0.1:" + port + "/gw",
            "An SSL error occurred. Verify that you entered the correct Morvane Sundrell gateway URL.", false },
        { nullptr, plain, kValid, true },
        { "drop", plain, "Failed to connect to Morvane Sundrell gateway. Check your network connection.", false },
        { "upgrade", plain, "To use the specified gateway, update your Morvane Sundrell client.", false },
        { "html", plain, other, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode ? c.mode : "-") + " " + c.address);
        if (c.mode)
            ASSERT_TRUE(gateway.queue("register", { c.mode }));
        open(agent);
        chooseCustom(c.address.c_str());
        ASSERT_TRUE(driver.click(kEditor, "m_checkButton"));
        ASSERT_TRUE(driver.pumpUntil([&] { return !editor->isChecking(); }, 10.0));
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(enabled("m_okButton"), c.ok);
        ASSERT_TRUE(driver.click(kEditor, "m_cancelButton"));
    }
    // Each plain check registered once; the TLS one never got that far.
    EXPECT_EQ(gateway.requestsNamed("register").size(), 4u);

    // Through a proxy that refuses to open the tunnel (the gateway again,
    // asked as a proxy), as the agent sets one up for its HTTP proxy mode.
    NSmartPtr<NProxyInfo> proxy;
    NProxyInfo::create(str("https"), str("127.0.0.1"), int32_t(gateway.port()), nullptr, nullptr, proxy);
    NSmartPtr<NProxySettingsCustom> list = NMakeObject<NProxySettingsCustom>();
    list->addProxy(proxy);
    NProxySettings::setCurrent(list.get());
    open(agent);
    chooseCustom("https://gw.example.invalid/gw");
    ASSERT_TRUE(driver.click(kEditor, "m_checkButton"));
    ASSERT_TRUE(driver.pumpUntil([&] { return !editor->isChecking(); }, 10.0));
    EXPECT_EQ(status(), "A proxy error occurred. Verify that you entered the correct Morvane Sundrell gateway URL "
                        "and your proxy settings are valid.");
    EXPECT_FALSE(enabled("m_okButton"));
    std::vector<NSmartPtr<NDictionary>> tunnels = gateway.requestsNamed("CONNECT");
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(gstest::Gateway::field(tunnels[0], "path"), "gw.example.invalid:443");
}

} // namespace
