// The preferences window: the access-code pane (stored mode and lifetime,
// a generated code written at once, a custom code only with four
// characters and "Set"), the pane switch under a fixed top edge and
// centre, the proxy fields with their rules and what they store, the
// gateway row and its sheet, the agent's state notifications, and the
// proxy check: one finished after its type changed reports nothing, and
// real proxies from Debian (microsocks, tinyproxy) in front of an openssl
// s_server, with each failure's message.

#include "app/QVQSettingsEditor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NProxyClient.h"
#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/qv/QVKeyStrings.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/system/NLoggerOutputMemory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/thread/NThread.h"
#include "agent/QVAgentSettingsKeys.h"
#include "app/QVAGSEditor.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiPopUpButton.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiToolbar.h"
#include "platform/ui/NUiWindow.h"
#include "tests/ZuShared/http/HTTPClientPeerSupport.h"
#include "tests/ZuShared/net/ProxyPeerSupport.h"
#include "tests/ZuShared/net/TLSPeerSupport.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestRealServers.h"
#include "tests/support/TestTemporaryPath.h"

using namespace apptest;

namespace {

constexpr const char* kSettingsWindow = QVQSettingsEditor::kWindowIdentifier;
constexpr char kStandardGateway[] = "https://gateway.zu.invalid/";
constexpr char kProxyValid[] = "The proxy settings are valid.";

// Hands out copies and keeps what it is given, as the agent does, so that
// a reload reads back what the window applied.
class SettingsAgent : public FakeAgent {
    N_CLASS(SettingsAgent, FakeAgent)
public:
    void copySettings(NSmartPtr<QVAgentSettings>& out) override
    {
        out = nullptr;
        if (!m_settings)
            return;
        NSmartPtr<NObject> copy;
        m_settings->copy(copy);
        out = NCast<QVAgentSettings>(copy.get());
    }
    void applySettings(QVAgentSettings* settings) override
    {
        applied.emplace_back(settings);
        NSmartPtr<NObject> copy;
        settings->copy(copy);
        m_settings = NCast<QVAgentSettings>(copy.get());
    }

    std::vector<NSmartPtr<QVAgentSettings>> applied;
};

class SettingsDelegate : public NObject, public QVQSettingsEditorDelegate {
    N_CLASS(SettingsDelegate, NObject, QVQSettingsEditorDelegate)
public:
    void editorDidClose() override { ++closes; }
    int closes = 0;
};

// Collects log lines while it lives and can be read again and again, from
// the main thread while other threads log.
class LogWatch {
public:
    LogWatch()
    {
        NLogger::instance(m_logger);
        m_output = NMakeObject<NLoggerOutputMemory>(0);
        EXPECT_EQ(m_logger->addOutput(m_output).m_code, 0);
    }
    ~LogWatch() { (void)m_logger->removeOutput(m_output); }
    bool contains(const std::string& needle)
    {
        NSmartPtr<NMutableArray> lines;
        m_output->lines(lines);
        for (uint64_t i = 0; lines && i < lines->count(); ++i) {
            if (static_cast<NString*>(lines->objectAtIndexNoRetain(i))->stdString().find(needle) != std::string::npos)
                return true;
        }
        return false;
    }
    // Waits without turning the main loop.
    bool waitFor(const std::string& needle, double seconds)
    {
        for (double waited = 0; waited < seconds; waited += 0.01) {
            if (contains(needle))
                return true;
            NThread::sleep(0.01);
        }
        return contains(needle);
    }

private:
    NSmartPtr<NLogger> m_logger;
    NSmartPtr<NLoggerOutputMemory> m_output;
};

class SettingsEditorTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        settingsAgent = NMakeObject<SettingsAgent>();
        settingsAgent->m_settings = agenttest::freshSettings();
        settingsAgent->m_state = kQVAgentStateConnected;
        delegate = NMakeObject<SettingsDelegate>();
    }
    void TearDown() override
    {
        if (editor && !editor->window()->isClosed())
            editor->window()->close();
        editor = nullptr;
        // A check still running hands its end back to the main loop.
        driver.pumpFor(0.05);
        QVQSettingsEditor::setProxyCheckTargetForTesting("", 0);
        AppTest::TearDown();
    }

    void open()
    {
        if (editor && !editor->window()->isClosed())
            editor->window()->close();
        QVQSettingsEditor::initWithAgent(settingsAgent, delegate, editor);
        editor->window()->makeKeyAndOrderFront();
    }
    void showNetwork() { ASSERT_TRUE(driver.clickToolbarItem(kSettingsWindow, "m_toolbar", QVQSettingsEditor::kNetworkItem)); }
    void storeProxy(const char* mode, const char* host, int32_t port, const char* user, const char* password)
    {
        QVAgentSettings* settings = settingsAgent->m_settings;
        settings->setObjectForKey(str(mode), kQVAgentProxyMode);
        settings->setObjectForKey(str(host), kQVAgentProxyHost);
        settings->setIntForKey(port, kQVAgentProxyPort);
        settings->setObjectForKey(str(user), kQVAgentProxyUsername);
        settings->setObjectForKey(str(password), kQVAgentProxyPassword);
    }
    void storeCode(int32_t mode, int32_t expiration)
    {
        QVAgentAccessCodeSettings info = settingsAgent->m_settings->accessCodeInfo();
        info.m_mode = mode;
        info.m_expirationTimeout = expiration;
        info.m_accessCode = str("Kq4821");
        hashAccessCode(info.m_accessCode, info.m_accessCodeHash);
        info.m_lastUpdateTS = 12345;
        settingsAgent->m_settings->setAccessCodeInfo(info);
    }
    // The agent's notification, as it arrives: queued, then the loop turns.
    void notify(int32_t state)
    {
        settingsAgent->m_state = state;
        settingsAgent->stateChanged.invoke(settingsAgent.get());
        driver.pumpFor(0.01);
    }

    NUiControl* control(const char* name) { return driver.control(kSettingsWindow, name); }
    bool present(const char* name) { return control(name) != nullptr; }
    bool enabled(const char* name) { return control(name) && control(name)->isEnabled(); }
    bool on(const char* name) { return driver.controlAs<NUiButton>(kSettingsWindow, name)->state() == kNUiStateOn; }
    std::string field(const char* name)
    {
        NSmartPtr<NString> value;
        driver.controlAs<NUiTextField>(kSettingsWindow, name)->stringValue(value);
        return text(value);
    }
    std::string placeholder(const char* name)
    {
        NSmartPtr<NString> value;
        driver.controlAs<NUiTextField>(kSettingsWindow, name)->placeholder(value);
        return text(value);
    }
    std::string label(const char* name)
    {
        NSmartPtr<NString> value;
        driver.controlAs<NUiLabel>(kSettingsWindow, name)->stringValue(value);
        return text(value);
    }
    std::string color(const char* name)
    {
        NSmartPtr<NString> value;
        driver.controlAs<NUiLabel>(kSettingsWindow, name)->textColor(value);
        return text(value);
    }
    std::string status() { return label("m_proxyCheckStatusLabel"); }
    QVAgentSettings* lastApplied() { return settingsAgent->applied.back(); }
    std::string appliedText(NString* key)
    {
        if (settingsAgent->applied.empty())
            return "<not applied>";
        NSmartPtr<NString> value;
        lastApplied()->stringForKey(key, value);
        return text(value);
    }
    void chooseProxy(const char* radio, const char* address, const char* port)
    {
        ASSERT_TRUE(driver.click(kSettingsWindow, radio));
        ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyAddressField", address));
        ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyPortField", port));
    }

    NSmartPtr<SettingsAgent> settingsAgent;
    NSmartPtr<SettingsDelegate> delegate;
    NSmartPtr<QVQSettingsEditor> editor;
    NUiDriver driver;
};

TEST_F(SettingsEditorTest, OpensOnTheAccessCodePaneWithTheStoredMode)
{
    struct Case {
        const char* what;
        int32_t mode;
        int32_t expiration;
        bool automatic;
        const char* selected;
    };
    const Case cases[] = {
        { "a generated code living a week", kQVAccessCodeModeAutomatic, 604800, true, "1 week" },
        { "a generated code living an hour", kQVAccessCodeModeAutomatic, 3600, true, "1 hour" },
        { "a generated code that never expires", kQVAccessCodeModeAutomatic, -1, true, "Never" },
        { "a custom code", kQVAccessCodeModeCustom, -1, false, nullptr },
        // Not offered here: shown as custom, with nothing typed.
        { "access codes disabled", kQVAccessCodeModeDisabled, 86400, false, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storeCode(c.mode, c.expiration);
        open();
        NSmartPtr<NString> title;
        editor->window()->title(title);
        EXPECT_EQ(text(title), "Preferences");
        EXPECT_STREQ(editor->shownPane(), QVQSettingsEditor::kAccessCodeItem);
        EXPECT_TRUE(present("m_accessCodeAutoButton"));
        EXPECT_FALSE(present("m_proxyAddressField"));
        EXPECT_EQ(on("m_accessCodeAutoButton"), c.automatic);
        EXPECT_EQ(on("m_accessCodeCustomButton"), !c.automatic);
        auto* selector = driver.controlAs<NUiPopUpButton>(kSettingsWindow, "m_accessCodeExpirationSelector");
        EXPECT_EQ(selector->isEnabled(), c.automatic);
        if (c.selected) {
            NSmartPtr<NString> chosen;
            selector->titleOfSelectedItem(chosen);
            EXPECT_EQ(text(chosen), c.selected);
            EXPECT_EQ(selector->selectedTag(), c.expiration);
        }
        EXPECT_EQ(color("m_accessCodeExpirationLabel"), c.automatic ? "controlTextColor" : "disabledControlTextColor");
        EXPECT_EQ(field("m_accessCodeCustomField"), "");
        EXPECT_EQ(enabled("m_accessCodeCustomField"), !c.automatic);
        EXPECT_FALSE(enabled("m_accessCodeCustomSetButton"));
        EXPECT_TRUE(driver.controlAs<NUiTextField>(kSettingsWindow, "m_accessCodeCustomField")->isSecure());
        EXPECT_EQ(placeholder("m_accessCodeCustomField"), "at least four characters long");
    }
    // Opening writes nothing.
    EXPECT_TRUE(settingsAgent->applied.empty());
}

// "Auto-generated code" and a new lifetime go to the agent at once, the
// hash dropped so that the agent makes a new code; "Custom access code"
// alone writes nothing.
TEST_F(SettingsEditorTest, AGeneratedCodeIsWrittenAtOnce)
{
    storeCode(kQVAccessCodeModeCustom, -1);
    open();
    NLogCapture log;
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_accessCodeAutoButton"));
    ASSERT_EQ(settingsAgent->applied.size(), 1u);
    QVAgentAccessCodeSettings written = lastApplied()->accessCodeInfo();
    EXPECT_EQ(written.m_mode, kQVAccessCodeModeAutomatic);
    EXPECT_EQ(written.m_expirationTimeout, 3600); // the pop-up's first item
    EXPECT_FALSE(written.m_accessCodeHash);
    EXPECT_EQ(text(written.m_accessCode), "Kq4821");
    EXPECT_EQ(written.m_lastUpdateTS, 0);
    EXPECT_FALSE(enabled("m_accessCodeCustomField"));

    ASSERT_TRUE(driver.choosePopUpItem(kSettingsWindow, "m_accessCodeExpirationSelector", 86400));
    ASSERT_EQ(settingsAgent->applied.size(), 2u);
    EXPECT_EQ(lastApplied()->accessCodeInfo().m_expirationTimeout, 86400);

    ASSERT_TRUE(driver.click(kSettingsWindow, "m_accessCodeCustomButton"));
    EXPECT_EQ(settingsAgent->applied.size(), 2u);
    EXPECT_TRUE(enabled("m_accessCodeCustomField"));
    EXPECT_FALSE(enabled("m_accessCodeExpirationSelector"));
    const std::string& lines = log.text();
    for (const char* line : { "action: access code mode: 0.", "action: access code expiration time: 86400",
             "action: access code mode: 1." })
        EXPECT_NE(lines.find(line), std::string::npos) << line;
}

TEST_F(SettingsEditorTest, ACustomCodeNeedsFourCharactersAndSet)
{
    storeCode(kQVAccessCodeModeAutomatic, 21600);
    open();
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_accessCodeCustomButton"));
    // Counted in UTF-16 units: two characters outside the basic plane are
    // four units.
    struct Case {
        const char* typed;
        bool setEnabled;
    };
    const Case cases[] = { { "", false }, { "a", false }, { "abc", false }, { "abcd", true },
        { "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", true }, { "Zq1234567", true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_accessCodeCustomField", c.typed));
        EXPECT_EQ(enabled("m_accessCodeCustomSetButton"), c.setEnabled);
    }

    // Return with three characters sets nothing.
    ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_accessCodeCustomField", "abc"));
    driver.pressKey(kSettingsWindow, "m_accessCodeCustomField", NUiKey::Return);
    EXPECT_TRUE(settingsAgent->applied.empty());

    NLogCapture log;
    ASSERT_TRUE(driver.type(kSettingsWindow, "m_accessCodeCustomField", "d"));
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_accessCodeCustomSetButton"));
    ASSERT_EQ(settingsAgent->applied.size(), 1u);
    QVAgentAccessCodeSettings written = lastApplied()->accessCodeInfo();
    NSmartPtr<NString> hash;
    hashAccessCode(str("abcd"), hash);
    EXPECT_EQ(written.m_mode, kQVAccessCodeModeCustom);
    EXPECT_EQ(written.m_expirationTimeout, -1);
    EXPECT_EQ(text(written.m_accessCodeHash), text(hash));
    EXPECT_EQ(written.m_lastUpdateTS, 0);
    EXPECT_FALSE(enabled("m_accessCodeCustomSetButton"));

    // Changed again: "Set" comes back; Return sets it too.
    ASSERT_TRUE(driver.type(kSettingsWindow, "m_accessCodeCustomField", "e"));
    EXPECT_TRUE(enabled("m_accessCodeCustomSetButton"));
    EXPECT_TRUE(driver.pressKey(kSettingsWindow, "m_accessCodeCustomField", NUiKey::Return));
    ASSERT_EQ(settingsAgent->applied.size(), 2u);
    hashAccessCode(str("abcde"), hash);
    EXPECT_EQ(text(lastApplied()->accessCodeInfo().m_accessCodeHash), text(hash));
    EXPECT_FALSE(enabled("m_accessCodeCustomSetButton"));
    // Neither the code nor its hash reaches the log.
    const std::string& lines = log.text();
    EXPECT_NE(lines.find("action: access code custom field set."), std::string::npos);
    EXPECT_NE(lines.find("action: access code custom field."), std::string::npos);
    for (const std::string& secret : { std::string("abcde"), text(hash) })
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
}

TEST_F(SettingsEditorTest, SwitchingPanesKeepsTheTopEdgeAndTheCentre)
{
    open();
    NUiWindow* window = editor->window();
    window->setFrame({ 700, 500, 480, 190 });
    NUiRect before = window->frame();
    NLogCapture log;
    showNetwork();
    NUiRect network = window->frame();
    EXPECT_EQ(network.width, 520);
    EXPECT_EQ(network.height, 320);
    EXPECT_EQ(network.maxY(), before.maxY());
    EXPECT_EQ(network.x + network.width / 2, before.x + before.width / 2);
    EXPECT_STREQ(editor->shownPane(), QVQSettingsEditor::kNetworkItem);
    EXPECT_TRUE(present("m_proxyAddressField"));
    EXPECT_TRUE(present("m_gsSetButton"));
    EXPECT_FALSE(present("m_accessCodeAutoButton"));
    EXPECT_TRUE(present("m_toolbar"));

    ASSERT_TRUE(driver.clickToolbarItem(kSettingsWindow, "m_toolbar", QVQSettingsEditor::kAccessCodeItem));
    EXPECT_EQ(window->frame(), before);
    EXPECT_TRUE(present("m_accessCodeAutoButton"));
    EXPECT_FALSE(present("m_proxyAddressField"));
    const std::string& lines = log.text();
    EXPECT_NE(lines.find("action: toolbar: 1."), std::string::npos);
    EXPECT_NE(lines.find("action: toolbar: 0."), std::string::npos);

    auto* toolbar = driver.controlAs<NUiToolbar>(kSettingsWindow, "m_toolbar");
    NSmartPtr<NString> item;
    toolbar->itemLabel(str(QVQSettingsEditor::kNetworkItem), item);
    EXPECT_EQ(text(item), "Network");
    toolbar->itemLabel(str(QVQSettingsEditor::kAccessCodeItem), item);
    EXPECT_EQ(text(item), "Access code");
}

TEST_F(SettingsEditorTest, TheFourProxyFieldsSurviveATripThroughTheSystemSettings)
{
    storeProxy("custom", "socks.example.net", 1080, "ann", "pa55");
    open();
    showNetwork();
    EXPECT_TRUE(on("m_socksProxyButton"));
    EXPECT_EQ(field("m_proxyAddressField"), "socks.example.net");
    EXPECT_EQ(field("m_proxyPortField"), "1080");
    EXPECT_EQ(field("m_proxyUsernameField"), "ann");
    EXPECT_EQ(field("m_proxyPasswordField"), "pa55");
    EXPECT_TRUE(driver.controlAs<NUiTextField>(kSettingsWindow, "m_proxyPasswordField")->isSecure());
    EXPECT_EQ(placeholder("m_proxyAddressField"), "required");
    EXPECT_EQ(placeholder("m_proxyPortField"), "required");
    ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyUsernameField", "bob"));

    ASSERT_TRUE(driver.click(kSettingsWindow, "m_systemProxyButton"));
    for (const char* name : { "m_proxyAddressField", "m_proxyPortField", "m_proxyUsernameField", "m_proxyPasswordField" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(field(name), "");
        EXPECT_FALSE(enabled(name));
    }
    EXPECT_EQ(placeholder("m_proxyAddressField"), "");
    EXPECT_EQ(color("m_proxyAddressLabel"), "disabledControlTextColor");

    // Either custom type gets back what the fields last held.
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_httpProxyButton"));
    EXPECT_EQ(field("m_proxyAddressField"), "socks.example.net");
    EXPECT_EQ(field("m_proxyPortField"), "1080");
    EXPECT_EQ(field("m_proxyUsernameField"), "bob");
    EXPECT_EQ(field("m_proxyPasswordField"), "pa55");
    EXPECT_TRUE(enabled("m_proxyAddressField"));
    EXPECT_EQ(color("m_proxyAddressLabel"), "controlTextColor");
    EXPECT_TRUE(settingsAgent->applied.empty());
}

TEST_F(SettingsEditorTest, CheckAndApplyFollowTheirRules)
{
    open();
    showNetwork();
    // Nothing changed yet.
    EXPECT_TRUE(on("m_systemProxyButton"));
    EXPECT_FALSE(enabled("m_proxyCheckButton"));
    EXPECT_FALSE(enabled("m_proxyApplyButton"));
    struct Case {
        const char* radio;
        const char* address;
        const char* port;
        bool check;
        bool apply;
    };
    const Case cases[] = {
        { "m_socksProxyButton", "proxy.example.net", "1080", true, true },
        { "m_socksProxyButton", "proxy.example.net", "", false, false },
        { "m_httpProxyButton", "", "3128", false, false },
        { "m_httpProxyButton", "proxy.example.net", "3128", true, true },
        // Never a check of the system's settings; Apply once anything changed.
        { "m_systemProxyButton", "", "", false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.radio) + " " + c.address + ":" + c.port);
        ASSERT_TRUE(driver.click(kSettingsWindow, c.radio));
        if (std::string(c.radio) != "m_systemProxyButton") {
            ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyAddressField", c.address));
            ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyPortField", c.port));
        }
        EXPECT_EQ(enabled("m_proxyCheckButton"), c.check);
        EXPECT_EQ(enabled("m_proxyApplyButton"), c.apply);
    }
    // The port field takes digits for a port number only.
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_httpProxyButton"));
    ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyPortField", ""));
    // Return in a field checks only what could be checked.
    NLogCapture log;
    driver.pressKey(kSettingsWindow, "m_proxyAddressField", NUiKey::Return);
    EXPECT_TRUE(log.contains("action: proxy parameter."));
    EXPECT_FALSE(log.contains("action: proxy check."));
    EXPECT_FALSE(editor->isCheckingProxy());
    EXPECT_FALSE(driver.type(kSettingsWindow, "m_proxyPortField", "0"));
    EXPECT_EQ(field("m_proxyPortField"), "");
    EXPECT_FALSE(driver.type(kSettingsWindow, "m_proxyPortField", "80a"));
    EXPECT_EQ(field("m_proxyPortField"), "80");
    EXPECT_FALSE(driver.type(kSettingsWindow, "m_proxyPortField", "000"));
    EXPECT_EQ(field("m_proxyPortField"), "8000");
    EXPECT_TRUE(settingsAgent->applied.empty());
}

// SOCKS5 goes in as "custom", HTTPS as "http", with the four fields; the
// system's settings as "none" alone, leaving the custom proxy stored. A
// window opened again shows what was applied.
TEST_F(SettingsEditorTest, ApplyStoresTheProxyAndReopeningShowsIt)
{
    struct Case {
        const char* radio;
        const char* mode;
    };
    const Case cases[] = { { "m_socksProxyButton", "custom" }, { "m_httpProxyButton", "http" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        open();
        showNetwork();
        chooseProxy(c.radio, "proxy.example.net", "8080");
        ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyUsernameField", "ann"));
        ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyPasswordField", "s3cret"));
        NLogCapture log;
        ASSERT_TRUE(driver.click(kSettingsWindow, "m_proxyApplyButton"));
        EXPECT_FALSE(enabled("m_proxyApplyButton"));
        EXPECT_EQ(appliedText(kQVAgentProxyMode), c.mode);
        EXPECT_EQ(appliedText(kQVAgentProxyHost), "proxy.example.net");
        NSmartPtr<NNumber> port;
        lastApplied()->numberForKey(kQVAgentProxyPort, port);
        ASSERT_TRUE(port);
        EXPECT_EQ(port->intValue(), 8080);
        EXPECT_EQ(appliedText(kQVAgentProxyUsername), "ann");
        EXPECT_EQ(appliedText(kQVAgentProxyPassword), "s3cret");
        EXPECT_TRUE(log.contains("action: proxy apply."));
        EXPECT_FALSE(log.contains("s3cret"));

        open();
        showNetwork();
        EXPECT_TRUE(on(c.radio));
        EXPECT_FALSE(on("m_systemProxyButton"));
        EXPECT_EQ(field("m_proxyPasswordField"), "s3cret");
    }
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_systemProxyButton"));
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_proxyApplyButton"));
    EXPECT_EQ(appliedText(kQVAgentProxyMode), "none");
    EXPECT_EQ(appliedText(kQVAgentProxyHost), "proxy.example.net");
    EXPECT_EQ(appliedText(kQVAgentProxyPassword), "s3cret");
    open();
    showNetwork();
    EXPECT_TRUE(on("m_systemProxyButton"));
    EXPECT_EQ(field("m_proxyAddressField"), "");
}

TEST_F(SettingsEditorTest, TheGatewayRowNamesTheGatewayAndOpensItsSheet)
{
    struct Case {
        const char* stored; // null: the built-in default
        bool withDefaults;
        const char* shown;
    };
    const Case cases[] = {
        { nullptr, true, "Morvane Cloud" },
        { kStandardGateway, true, "Morvane Cloud" },
        { "https://gw.example.net/", true, "Custom" },
        // The cloud's second address counts as standard only in the sheet.
        { "https://cloud.zu.invalid/", true, "Custom" },
        { nullptr, false, "xxxxxx" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        settingsAgent->m_settings = c.withDefaults ? agenttest::freshSettings() : NMakeObject<QVAgentSettings>(nullptr);
        if (c.stored)
            settingsAgent->m_settings->setObjectForKey(str(c.stored), kQVAgentSettingGSURL1New);
        open();
        showNetwork();
        EXPECT_EQ(label("m_gsCurrentLabel"), c.shown);
    }

    // "Change" opens the gateway sheet on this window; its OK reaches the
    // agent and the next state notification updates the row.
    settingsAgent->m_settings = agenttest::freshSettings();
    settingsAgent->m_settings->setObjectForKey(str("https://gw.example.net/"), kQVAgentSettingGSURL1New);
    open();
    showNetwork();
    NLogCapture log;
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_gsSetButton"));
    ASSERT_TRUE(editor->gsEditor());
    EXPECT_EQ(editor->gsEditor()->window()->sheetParent(), editor->window());
    ASSERT_TRUE(driver.click(QVAGSEditor::kWindowIdentifier, "m_standardButton"));
    ASSERT_TRUE(driver.click(QVAGSEditor::kWindowIdentifier, "m_okButton"));
    EXPECT_FALSE(editor->gsEditor());
    EXPECT_EQ(appliedText(kQVAgentSettingGSURL1New), kStandardGateway);
    EXPECT_EQ(label("m_gsCurrentLabel"), "Custom");
    notify(kQVAgentStateConnecting);
    EXPECT_EQ(label("m_gsCurrentLabel"), "Morvane Cloud");
    const std::string& lines = log.text();
    EXPECT_NE(lines.find("action: GS set."), std::string::npos);
    EXPECT_NE(lines.find("GS editor done: 1."), std::string::npos);

    ASSERT_TRUE(driver.click(kSettingsWindow, "m_gsSetButton"));
    ASSERT_TRUE(driver.click(QVAGSEditor::kWindowIdentifier, "m_cancelButton"));
    EXPECT_FALSE(editor->gsEditor());
}

// While the gateway sheet is up the window takes no input, and a second
// "Change" from the program keeps the sheet's editor: its buttons still
// answer, and the row opens the sheet again afterwards.
TEST_F(SettingsEditorTest, ASecondChangeKeepsTheSheetsEditor)
{
    open();
    showNetwork();
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_gsSetButton"));
    QVAGSEditor* first = editor->gsEditor();
    ASSERT_TRUE(first);
    EXPECT_FALSE(driver.click(kSettingsWindow, "m_gsSetButton"));
    editor->gsSetAction(nullptr);
    EXPECT_EQ(editor->gsEditor(), first);
    EXPECT_EQ(first->window()->sheetParent(), editor->window());
    ASSERT_TRUE(driver.click(QVAGSEditor::kWindowIdentifier, "m_cancelButton"));
    EXPECT_FALSE(editor->gsEditor());
    NSmartPtr<NUiWindow> sheet;
    editor->window()->attachedSheet(sheet);
    EXPECT_FALSE(sheet);
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_gsSetButton"));
    ASSERT_TRUE(editor->gsEditor());
    ASSERT_TRUE(driver.click(QVAGSEditor::kWindowIdentifier, "m_cancelButton"));
    EXPECT_FALSE(editor->gsEditor());
}

// A notification puts the stored proxy back into fields the person was
// editing; with no background process the proxy cannot be edited at all,
// while the access-code pane stays as it is.
TEST_F(SettingsEditorTest, StateNotificationsReloadTheProxyFields)
{
    storeProxy("http", "stored.example.net", 3128, "ann", "pa55");
    open();
    showNetwork();
    ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyAddressField", "typed.example.net"));
    EXPECT_TRUE(enabled("m_proxyApplyButton"));
    // Queued: nothing changes before the loop turns.
    settingsAgent->stateChanged.invoke(settingsAgent.get());
    EXPECT_EQ(field("m_proxyAddressField"), "typed.example.net");
    driver.pumpFor(0.01);
    EXPECT_EQ(field("m_proxyAddressField"), "stored.example.net");
    EXPECT_FALSE(enabled("m_proxyApplyButton"));
    EXPECT_TRUE(on("m_httpProxyButton"));

    notify(kQVAgentStateNoDaemon);
    for (const char* name : { "m_systemProxyButton", "m_httpProxyButton", "m_socksProxyButton", "m_proxyAddressField",
             "m_proxyPortField", "m_proxyUsernameField", "m_proxyPasswordField", "m_proxyCheckButton",
             "m_proxyApplyButton" }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(enabled(name));
    }
    for (const char* name : { "m_proxyTypeLabel", "m_proxyAddressLabel", "m_proxyPortLabel", "m_proxyUsernameLabel",
             "m_proxyPasswordLabel", "m_proxyCheckStatusLabel" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(color(name), "disabledControlTextColor");
    }
    EXPECT_EQ(placeholder("m_proxyAddressField"), "<null>");
    EXPECT_EQ(placeholder("m_proxyPortField"), "<null>");
    EXPECT_TRUE(enabled("m_gsSetButton"));

    // Opened while there is no background process: the same.
    open();
    showNetwork();
    EXPECT_FALSE(enabled("m_httpProxyButton"));
    EXPECT_FALSE(enabled("m_proxyAddressField"));
    EXPECT_FALSE(enabled("m_proxyCheckButton"));

    notify(kQVAgentStateConnected);
    EXPECT_TRUE(enabled("m_proxyAddressField"));
    EXPECT_EQ(color("m_proxyTypeLabel"), "controlTextColor");
    EXPECT_EQ(placeholder("m_proxyAddressField"), "required");
    ASSERT_TRUE(driver.clickToolbarItem(kSettingsWindow, "m_toolbar", QVQSettingsEditor::kAccessCodeItem));
    EXPECT_TRUE(enabled("m_accessCodeAutoButton"));
}

TEST_F(SettingsEditorTest, ClosingTellsTheDelegateOnceAndAGoneDelegateIsNotAsked)
{
    open();
    ASSERT_TRUE(driver.closeWindow(kSettingsWindow));
    EXPECT_EQ(delegate->closes, 1);
    // Closed, it no longer follows the agent, even while something (a
    // check's thread) keeps the controller.
    EXPECT_EQ(settingsAgent->stateChanged.count(), 0u);
    editor = nullptr;

    open();
    delegate = nullptr;
    ASSERT_TRUE(driver.closeWindow(kSettingsWindow));
}

// The check's connect has finished when the type changes, but its result
// has not reached the main loop yet: it reports nothing.
TEST_F(SettingsEditorTest, ACheckFinishedAfterTheTypeChangedReportsNothing)
{
    nettest::Listener closed = nettest::listenOnLoopback();
    ASSERT_TRUE(closed.socket);
    std::string port = std::to_string(closed.endpoint->port());
    closed.socket->close();
    QVQSettingsEditor::setProxyCheckTargetForTesting("127.0.0.2", 443);
    open();
    showNetwork();
    chooseProxy("m_socksProxyButton", "127.0.0.1", port.c_str());

    LogWatch watch;
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_proxyCheckButton"));
    EXPECT_EQ(status(), "Checking...");
    EXPECT_TRUE(editor->isCheckingProxy());
    EXPECT_FALSE(enabled("m_proxyCheckButton"));
    EXPECT_FALSE(enabled("m_proxyAddressField"));
    ASSERT_TRUE(watch.waitFor("checker thread done.", 5.0));
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_httpProxyButton"));
    EXPECT_FALSE(editor->isCheckingProxy());
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(enabled("m_proxyCheckButton"));
    driver.pumpFor(0.05);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(editor->proxyCheckResult(), 0);
    EXPECT_TRUE(watch.contains("proxy check result -700 no longer wanted."));

    // Checked again and left to finish: the refusal's message.
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_proxyCheckButton"));
    ASSERT_TRUE(driver.pumpUntil([&] { return !editor->isCheckingProxy(); }, 10.0));
    EXPECT_EQ(editor->proxyCheckResult(), kNResultProxyFailed);
    EXPECT_EQ(status(), "Proxy: invalid response");
    EXPECT_TRUE(enabled("m_proxyCheckButton"));
}

// A check still connecting when the type changes is cancelled: the thread
// ends at once and nothing is shown for it.
TEST_F(SettingsEditorTest, ChangingTheTypeCancelsARunningCheck)
{
    // A proxy that takes the connection and never answers.
    nettest::Listener silent = nettest::listenOnLoopback();
    ASSERT_TRUE(silent.socket);
    QVQSettingsEditor::setProxyCheckTargetForTesting("127.0.0.2", 443);
    open();
    showNetwork();
    chooseProxy("m_socksProxyButton", "127.0.0.1", std::to_string(silent.endpoint->port()).c_str());
    LogWatch watch;
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_proxyCheckButton"));
    ASSERT_TRUE(driver.click(kSettingsWindow, "m_systemProxyButton"));
    EXPECT_FALSE(editor->isCheckingProxy());
    ASSERT_TRUE(watch.waitFor("checker thread done.", 5.0));
    driver.pumpFor(0.05);
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(watch.contains("proxy check result -3 no longer wanted."));
}

// A proxy that takes the connection and never answers is given up once the
// check's time is out (shortened here): the window says so and can check
// again.
TEST_F(SettingsEditorTest, ASilentProxyIsGivenUpWhenTheTimeIsOut)
{
    nettest::Listener silent = nettest::listenOnLoopback();
    ASSERT_TRUE(silent.socket);
    QVQSettingsEditor::setProxyCheckTargetForTesting("127.0.0.2", 443, 0.3);
    for (const char* radio : { "m_socksProxyButton", "m_httpProxyButton" }) {
        SCOPED_TRACE(radio);
        open();
        showNetwork();
        chooseProxy(radio, "127.0.0.1", std::to_string(silent.endpoint->port()).c_str());
        ASSERT_TRUE(driver.click(kSettingsWindow, "m_proxyCheckButton"));
        ASSERT_TRUE(driver.pumpUntil([&] { return !editor->isCheckingProxy(); }, 5.0));
        EXPECT_EQ(editor->proxyCheckResult(), kNResultTimeout);
        NSmartPtr<NString> message;
        QVKeyStrings::errorMessage(kNResultTimeout, nullptr, message);
        EXPECT_EQ(status(), text(message));
        EXPECT_EQ(status(), "Network timeout");
        EXPECT_TRUE(enabled("m_proxyCheckButton"));
    }
}

// Debian's proxies in front of an openssl s_server standing in for the
// fixed HTTPS host (on 127.0.0.2, so that the connector does not take it
// for a local host and go around the proxy).
class SettingsProxyCheckTest : public SettingsEditorTest {
protected:
    void SetUp() override
    {
        SettingsEditorTest::SetUp();
        std::string pattern = testpath::temporaryPattern("zu-settings-check");
        ASSERT_TRUE(mkdtemp(pattern.data()));
        directory = pattern;
        // The check only connects: no certificate is needed behind the port.
        // Serving as a web server, s_server takes one connection after
        // another instead of ending with the first.
        ASSERT_TRUE(target.pickPort());
        std::string log = directory + "/s_server.log";
        ASSERT_TRUE(target.start({ "openssl", "s_server", "-accept", "127.0.0.2:" + std::to_string(target.port()),
                                     "-nocert", "-cipher", "aNULL:@SECLEVEL=0", "-no_tls1_3", "-www" },
            log));
        bool listening = false;
        for (int i = 0; i < 500 && !listening; ++i) {
            listening = tlspeer::readFile(log).find("ACCEPT") != std::string::npos;
            if (!listening)
                NThread::sleep(0.01);
        }
        ASSERT_TRUE(listening) << tlspeer::readFile(log);
        QVQSettingsEditor::setProxyCheckTargetForTesting("127.0.0.2", target.port());
    }
    void TearDown() override
    {
        target.stop();
        SettingsEditorTest::TearDown();
        if (!directory.empty())
            (void)std::system(("rm -rf '" + directory + "'").c_str());
    }

    // Runs one check with the fields as given; the status it ends with.
    std::string check(const char* radio, int64_t port, const char* user, const char* password)
    {
        open();
        showNetwork();
        chooseProxy(radio, "127.0.0.1", std::to_string(port).c_str());
        EXPECT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyUsernameField", user));
        EXPECT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyPasswordField", password));
        EXPECT_TRUE(driver.click(kSettingsWindow, "m_proxyCheckButton"));
        EXPECT_EQ(status(), "Checking...");
        EXPECT_TRUE(driver.pumpUntil([&] { return !editor->isCheckingProxy(); }, 15.0));
        return status();
    }
    std::string message(int32_t code)
    {
        NSmartPtr<NString> text;
        QVKeyStrings::errorMessage(code, nullptr, text);
        return apptest::text(text);
    }

    std::string directory;
    tlspeer::Peer target;
};

TEST_F(SettingsProxyCheckTest, ThroughMicrosocks)
{
    proxypeer::Microsocks socks;
    if (!socks.start("zu", "s3cret"))
        ZU_REAL_SERVER_MISSING("microsocks could not be started");
    struct Case {
        const char* what;
        const char* user;
        const char* password;
        int32_t code;
    };
    const Case cases[] = {
        { "right password", "zu", "s3cret", kNResultOK },
        { "wrong password", "zu", "n0tIt", kNResultProxyBadCredentials },
        { "no credentials", "", "", kNResultProxyInvalidAuthType },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NLogCapture log;
        std::string shown = check("m_socksProxyButton", socks.port(), c.user, c.password);
        EXPECT_EQ(shown, c.code == kNResultOK ? kProxyValid : message(c.code));
        EXPECT_EQ(editor->proxyCheckResult(), c.code);
        const std::string& lines = log.text();
        EXPECT_NE(lines.find("action: proxy check."), std::string::npos);
        EXPECT_NE(lines.find("checker thread started."), std::string::npos);
        if (*c.password)
            EXPECT_EQ(lines.find(c.password), std::string::npos) << "the password was logged";
    }
    // Return in a field runs the check as the button does.
    open();
    showNetwork();
    chooseProxy("m_socksProxyButton", "127.0.0.1", std::to_string(socks.port()).c_str());
    ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyUsernameField", "zu"));
    ASSERT_TRUE(driver.replaceText(kSettingsWindow, "m_proxyPasswordField", "s3cret"));
    EXPECT_TRUE(driver.pressKey(kSettingsWindow, "m_proxyPasswordField", NUiKey::Return));
    EXPECT_EQ(status(), "Checking...");
    ASSERT_TRUE(driver.pumpUntil([&] { return !editor->isCheckingProxy(); }, 15.0));
    EXPECT_EQ(status(), kProxyValid);

    // The target gone: the proxy refuses to connect to it.
    target.stop();
    EXPECT_EQ(check("m_socksProxyButton", socks.port(), "zu", "s3cret"), message(kNResultProxyFailed));
}

TEST_F(SettingsProxyCheckTest, ThroughTinyproxyAndToNoProxyAtAll)
{
    httppeer::Tinyproxy allowing;
    if (!allowing.start(directory, { target.port() }))
        ZU_REAL_SERVER_MISSING("tinyproxy could not be started");
    EXPECT_EQ(check("m_httpProxyButton", allowing.port(), "", ""), kProxyValid);
    EXPECT_EQ(editor->proxyCheckResult(), 0);

    // A proxy that refuses the tunnel to that port.
    httppeer::Tinyproxy refusing;
    std::string other = directory + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_TRUE(refusing.start(other, { target.port() + 1 }));
    EXPECT_EQ(check("m_httpProxyButton", refusing.port(), "", ""), message(kNResultProxyFailed));
    EXPECT_EQ(editor->proxyCheckResult(), kNResultProxyFailed);

    // Nobody listening where the proxy should be.
    nettest::Listener closed = nettest::listenOnLoopback();
    ASSERT_TRUE(closed.socket);
    int64_t port = closed.endpoint->port();
    closed.socket->close();
    EXPECT_EQ(check("m_httpProxyButton", port, "", ""), message(kNResultProxyFailed));
    // The window stays usable: the check can run again.
    EXPECT_TRUE(enabled("m_proxyCheckButton"));
    EXPECT_TRUE(enabled("m_proxyAddressField"));
}

} // namespace
