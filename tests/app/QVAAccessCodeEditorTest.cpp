// The access-code editor: its three layouts and their geometry, the
// quick-connect variant, the lifetime shown for a stored one, OK in each
// mode, a custom code that never goes through with fewer than four
// characters (whatever the agent's state says), the agent's state, and the
// keys, as a sheet and as a modal window.

#include "app/QVAAccessCodeEditor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/qv/QVAccessCode.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/system/NPlatformBridge.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiPopUpButton.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"
#include "tests/agent/AgentSettingsTestSupport.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/NLogCapture.h"

using namespace apptest;

namespace {

constexpr const char* kCodeEditor = QVAAccessCodeEditor::kWindowIdentifier;
constexpr uint64_t kCommandKeyFlag = 1u << 20;

class CodeEditorAgent : public FakeAgent {
    N_CLASS(CodeEditorAgent, FakeAgent)
public:
    void copySettings(NSmartPtr<QVAgentSettings>& out) override
    {
        NSmartPtr<NObject> copy;
        m_settings->copy(copy);
        out = NCast<QVAgentSettings>(copy.get());
    }
    void applySettings(QVAgentSettings* settings) override { applied.emplace_back(settings); }

    std::vector<NSmartPtr<QVAgentSettings>> applied;
};

class CodeSheetRecorder : public NObject {
    N_CLASS(CodeSheetRecorder, NObject)
public:
    void ended(NUiWindow*, int64_t code) { codes.push_back(code); }
    std::vector<int64_t> codes;
};

class AccessCodeEditorTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        codeAgent = NMakeObject<CodeEditorAgent>();
        codeAgent->m_settings = agenttest::freshSettings();
        codeAgent->m_state = kQVAgentStateConnected;
        NUiWindow::create(str("HostWindow"), parent);
        parent->makeKeyAndOrderFront();
    }
    void TearDown() override
    {
        editor = nullptr;
        parent = nullptr;
        AppTest::TearDown();
    }

    void store(int32_t mode, int32_t expiration)
    {
        QVAgentAccessCodeSettings info;
        info.m_mode = mode;
        info.m_expirationTimeout = expiration;
        info.m_accessCode = str("Kq4821");
        hashAccessCode(info.m_accessCode, info.m_accessCodeHash);
        info.m_lastUpdateTS = 777;
        codeAgent->m_settings->setAccessCodeInfo(info);
    }
    // The editor as a sheet on the host window.
    void open(bool isQC = true)
    {
        if (editor && editor->window()->sheetParent())
            editor->finishEditing(QVAAccessCodeEditor::kCodeCancel);
        QVAAccessCodeEditor::initWithAgent(codeAgent, isQC, editor);
        ASSERT_TRUE(parent->beginSheet(editor->window(), NUiSheetCompletion::createWeak(sheets.get(),
                                                             &CodeSheetRecorder::ended)));
    }
    void notify(int32_t state)
    {
        codeAgent->m_state = state;
        codeAgent->stateChanged.invoke(codeAgent.get());
        driver.pumpFor(0.01);
    }
    NUiPopUpButton* popUp(const char* name) { return driver.controlAs<NUiPopUpButton>(kCodeEditor, name); }
    bool enabled(const char* name) { return driver.control(kCodeEditor, name)->isEnabled(); }
    std::vector<std::string> controls()
    {
        std::vector<std::string> names;
        NUiWindow* window = editor->window();
        for (uint64_t i = 0; i < window->controlCount(); ++i)
            names.push_back(text(window->controlAt(i)->identifier()));
        return names;
    }
    QVAgentAccessCodeSettings written()
    {
        EXPECT_EQ(codeAgent->applied.size(), 1u);
        return codeAgent->applied.empty() ? QVAgentAccessCodeSettings {}
                                            : codeAgent->applied.back()->accessCodeInfo();
    }

    NSmartPtr<CodeEditorAgent> codeAgent;
    NSmartPtr<QVAAccessCodeEditor> editor;
    NSmartPtr<NUiWindow> parent;
    NSmartPtr<CodeSheetRecorder> sheets = NMakeObject<CodeSheetRecorder>();
    NUiDriver driver;
};

TEST_F(AccessCodeEditorTest, EachModeHasItsLayout)
{
    struct Case {
        int64_t mode;
        std::vector<std::string> controls;
        double height;
        bool ok;
    };
    const Case cases[] = {
        { 0,
            { "m_accessCodeModeLabel", "m_accessCodeModeButton", "m_accessCodeExpireTimeoutLabel",
                "m_accessCodeExpireTimeoutButton", "m_cancelButton", "m_okButton" },
            135, true },
        { 1,
            { "m_accessCodeModeLabel", "m_accessCodeModeButton", "m_accessCodeLabel", "m_accessCodeTextField",
                "m_cancelButton", "m_okButton" },
            135, false },
        { 2, { "m_accessCodeModeLabel", "m_accessCodeModeButton", "m_cancelButton", "m_okButton" }, 98, true },
    };
    store(kQVAccessCodeModeAutomatic, 21600);
    open(false);
    NUiWindow* window = editor->window();
    window->setFrame({ 300, 400, 480, window->frame().height });
    double top = window->frame().maxY();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(driver.choosePopUpItem(kCodeEditor, "m_accessCodeModeButton", c.mode));
        EXPECT_EQ(editor->accessCodeSettings().m_mode, c.mode);
        EXPECT_EQ(controls(), c.controls);
        EXPECT_EQ(editor->contentHeight(), c.height);
        EXPECT_EQ(window->frame().height, c.height);
        EXPECT_EQ(window->frame().maxY(), top);
        EXPECT_EQ(enabled("m_okButton"), c.ok);
        EXPECT_TRUE(enabled("m_cancelButton"));

        // Rows measured from the top: labels 120 wide at 20, 22 apart;
        // controls from 10 after them to 20 before the right edge, 16
        // apart; OK at the right, Cancel 10 before it, 16 below the last.
        NUiRect label = driver.control(kCodeEditor, "m_accessCodeModeLabel")->frame();
        NUiRect mode = driver.control(kCodeEditor, "m_accessCodeModeButton")->frame();
        NUiRect ok = driver.control(kCodeEditor, "m_okButton")->frame();
        NUiRect cancel = driver.control(kCodeEditor, "m_cancelButton")->frame();
        EXPECT_EQ(label.x, 20);
        EXPECT_EQ(label.width, 120);
        EXPECT_EQ(c.height - label.maxY(), 22);
        EXPECT_EQ(mode.x, 150);
        EXPECT_EQ(mode.maxX(), 460);
        EXPECT_EQ(c.height - mode.maxY(), 20);
        EXPECT_EQ(ok.maxX(), 460);
        EXPECT_EQ(ok.x - cancel.maxX(), 10);
        EXPECT_GE(ok.width, 70);
        EXPECT_GE(cancel.width, 70);
        EXPECT_GE(ok.y, 0);
        double lastBottom = mode.y;
        if (c.mode != 2) {
            NUiRect second = window->controlAt(3)->frame();
            NUiRect secondLabel = window->controlAt(2)->frame();
            EXPECT_EQ(mode.y - second.maxY(), 16);
            EXPECT_EQ(label.y - secondLabel.maxY(), 22);
            EXPECT_EQ(second.maxX(), 460);
            lastBottom = second.y;
        }
        EXPECT_EQ(lastBottom - ok.maxY(), 16);
    }
}

TEST_F(AccessCodeEditorTest, QuickConnectOffersTwoModesUnderATitle)
{
    for (bool isQC : { true, false }) {
        SCOPED_TRACE(isQC);
        open(isQC);
        NUiPopUpButton* modes = popUp("m_accessCodeModeButton");
        std::vector<std::string> titles;
        for (uint64_t i = 0; i < modes->itemCount(); ++i) {
            NSmartPtr<NString> title;
            modes->itemTitle(i, title);
            titles.push_back(text(title));
        }
        std::vector<std::string> expected { "Auto-generated code", "Custom access code" };
        if (!isQC)
            expected.push_back("Disable authentication by access code");
        EXPECT_EQ(titles, expected);
        NSmartPtr<NString> title;
        editor->window()->title(title);
        EXPECT_EQ(text(title), isQC ? "Access code" : "");
    }
    // A stored "disabled" mode in the quick-connect editor: shown and
    // edited as the first mode, not as a mode it cannot offer.
    store(kQVAccessCodeModeDisabled, 3600);
    open(true);
    EXPECT_EQ(editor->accessCodeSettings().m_mode, kQVAccessCodeModeAutomatic);
    EXPECT_EQ(editor->contentHeight(), 135);
}

TEST_F(AccessCodeEditorTest, TheStoredLifetimeIsSelectedOrElseSixHours)
{
    struct Case {
        int32_t mode;
        int32_t expiration;
        const char* shown;
    };
    const Case cases[] = {
        { kQVAccessCodeModeAutomatic, 604800, "1 week" },
        { kQVAccessCodeModeAutomatic, -1, "Never" },
        { kQVAccessCodeModeAutomatic, 3600, "1 hour" },
        { kQVAccessCodeModeAutomatic, 7200, "6 hours" },
        { kQVAccessCodeModeCustom, 86400, "6 hours" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expiration);
        store(c.mode, c.expiration);
        open();
        // Opened on a custom code, the lifetime shows once the mode is
        // switched to a generated code.
        if (c.mode != kQVAccessCodeModeAutomatic)
            ASSERT_TRUE(driver.choosePopUpItem(kCodeEditor, "m_accessCodeModeButton", kQVAccessCodeModeAutomatic));
        NSmartPtr<NString> title;
        popUp("m_accessCodeExpireTimeoutButton")->titleOfSelectedItem(title);
        EXPECT_EQ(text(title), c.shown);
    }
    struct Index {
        int64_t index;
        int32_t seconds;
    };
    const Index indices[] = { { 0, 3600 }, { 1, 21600 }, { 2, 86400 }, { 3, 604800 }, { 4, -1 }, { 9, -1 } };
    for (const Index& i : indices)
        EXPECT_EQ(QVAAccessCodeEditor::expireTimeoutByIndex(i.index), i.seconds) << i.index;
}

TEST_F(AccessCodeEditorTest, OKWritesTheChosenModeAndEndsTheSheet)
{
    NSmartPtr<NString> storedHash;
    hashAccessCode(str("Kq4821"), storedHash);
    NSmartPtr<NString> typedHash;
    hashAccessCode(str("Zq12"), typedHash);
    struct Case {
        const char* what;
        int64_t mode;
        int64_t expirationIndex; // -1: left as shown
        const char* typed;
        int32_t expiration;
        std::string hash;
    };
    const Case cases[] = {
        { "generated, never expiring", 0, 4, nullptr, -1, "<null>" },
        { "generated, a day", 0, 2, nullptr, 86400, "<null>" },
        { "custom", 1, -1, "Zq12", -1, text(typedHash) },
        // Disabled keeps the lifetime and the hash it had.
        { "disabled", 2, -1, nullptr, 604800, text(storedHash) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store(kQVAccessCodeModeAutomatic, 604800);
        codeAgent->applied.clear();
        sheets->codes.clear();
        open(false);
        ASSERT_TRUE(driver.choosePopUpItem(kCodeEditor, "m_accessCodeModeButton", c.mode));
        if (c.expirationIndex >= 0)
            ASSERT_TRUE(driver.choosePopUpItem(kCodeEditor, "m_accessCodeExpireTimeoutButton", c.expirationIndex));
        if (c.typed)
            ASSERT_TRUE(driver.type(kCodeEditor, "m_accessCodeTextField", c.typed));
        NLogCapture log;
        ASSERT_TRUE(driver.click(kCodeEditor, "m_okButton"));
        QVAgentAccessCodeSettings info = written();
        EXPECT_EQ(info.m_mode, c.mode);
        EXPECT_EQ(info.m_expirationTimeout, c.expiration);
        EXPECT_EQ(text(info.m_accessCodeHash), c.hash);
        EXPECT_EQ(text(info.m_accessCode), "Kq4821");
        EXPECT_EQ(info.m_lastUpdateTS, 0);
        EXPECT_EQ(sheets->codes, std::vector<int64_t> { QVAAccessCodeEditor::kCodeOK });
        EXPECT_FALSE(editor->window()->isVisible());
        EXPECT_FALSE(editor->window()->sheetParent());
        EXPECT_TRUE(log.contains("action: ok."));
        if (c.typed)
            EXPECT_FALSE(log.contains(c.typed));
    }
}

// The field's text alone decides OK in custom mode: neither switching to
// it nor a state notification lets a short code through.
TEST_F(AccessCodeEditorTest, ACustomCodeNeedsFourCharactersAtAllTimes)
{
    store(kQVAccessCodeModeAutomatic, 21600);
    open();
    ASSERT_TRUE(driver.choosePopUpItem(kCodeEditor, "m_accessCodeModeButton", 1));
    auto* field = driver.controlAs<NUiTextField>(kCodeEditor, "m_accessCodeTextField");
    EXPECT_TRUE(field->isSecure());
    NSmartPtr<NString> placeholder;
    field->placeholder(placeholder);
    EXPECT_EQ(text(placeholder), "at least four characters long");
    EXPECT_FALSE(enabled("m_okButton"));
    ASSERT_TRUE(driver.type(kCodeEditor, "m_accessCodeTextField", "abc"));
    EXPECT_FALSE(enabled("m_okButton"));
    notify(kQVAgentStateConnected);
    EXPECT_FALSE(enabled("m_okButton"));
    // Return with three characters: not handled, nothing written.
    EXPECT_FALSE(driver.pressKey(kCodeEditor, "m_accessCodeTextField", NUiKey::Return));
    EXPECT_TRUE(editor->keyDown(QVAAccessCodeEditor::kKeyCodeReturn, 0));
    editor->okButtonAction(nullptr);
    EXPECT_TRUE(codeAgent->applied.empty());
    EXPECT_TRUE(sheets->codes.empty());

    ASSERT_TRUE(driver.type(kCodeEditor, "m_accessCodeTextField", "d"));
    EXPECT_TRUE(enabled("m_okButton"));
    notify(kQVAgentStateConnected);
    EXPECT_TRUE(enabled("m_okButton"));
    ASSERT_TRUE(driver.pressKey(kCodeEditor, "m_accessCodeTextField", NUiKey::Return));
    NSmartPtr<NString> hash;
    hashAccessCode(str("abcd"), hash);
    EXPECT_EQ(text(written().m_accessCodeHash), text(hash));
    EXPECT_EQ(sheets->codes, std::vector<int64_t> { QVAAccessCodeEditor::kCodeOK });

    // Back to custom after another mode: the field starts empty again.
    open();
    ASSERT_TRUE(driver.choosePopUpItem(kCodeEditor, "m_accessCodeModeButton", 1));
    ASSERT_TRUE(driver.type(kCodeEditor, "m_accessCodeTextField", "abcd"));
    ASSERT_TRUE(driver.choosePopUpItem(kCodeEditor, "m_accessCodeModeButton", 0));
    ASSERT_TRUE(driver.choosePopUpItem(kCodeEditor, "m_accessCodeModeButton", 1));
    NSmartPtr<NString> value;
    field = driver.controlAs<NUiTextField>(kCodeEditor, "m_accessCodeTextField");
    field->stringValue(value);
    EXPECT_EQ(text(value), "");
    EXPECT_FALSE(enabled("m_okButton"));
}

TEST_F(AccessCodeEditorTest, TheAgentsStateEnablesTheControls)
{
    struct Case {
        int32_t state;
        bool isQC;
        bool enabled;
    };
    const Case cases[] = {
        { kQVAgentStateConnected, true, true },
        { kQVAgentStateDirectOnly, false, true },
        { kQVAgentStateDirectOnly, true, false },
        { kQVAgentStateStopped, true, false },
        { kQVAgentStateConnecting, false, false },
        { kQVAgentStateNoDaemon, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.isQC ? " qc" : ""));
        codeAgent->m_state = kQVAgentStateConnected;
        store(kQVAccessCodeModeAutomatic, 21600);
        open(c.isQC);
        notify(c.state);
        for (const char* name : { "m_accessCodeModeButton", "m_accessCodeExpireTimeoutButton", "m_okButton" })
            EXPECT_EQ(enabled(name), c.enabled) << name;
        EXPECT_TRUE(enabled("m_cancelButton"));
    }
    // Stopped: Return is dropped, Escape still cancels.
    EXPECT_TRUE(editor->keyDown(QVAAccessCodeEditor::kKeyCodeKeypadEnter, 0));
    EXPECT_TRUE(codeAgent->applied.empty());
    sheets->codes.clear();
    NLogCapture log;
    EXPECT_TRUE(editor->keyDown(QVAAccessCodeEditor::kKeyCodeEscape, 0));
    EXPECT_EQ(sheets->codes, std::vector<int64_t> { QVAAccessCodeEditor::kCodeCancel });
    EXPECT_TRUE(log.contains("action: cancel."));
    EXPECT_TRUE(codeAgent->applied.empty());

    // An editor gone before a queued notification does not receive it.
    codeAgent->stateChanged.invoke(codeAgent.get());
    editor = nullptr;
    EXPECT_EQ(codeAgent->stateChanged.count(), 0u);
    driver.pumpFor(0.01);
}

TEST_F(AccessCodeEditorTest, KeysAndFieldCommands)
{
    struct Case {
        const char* what;
        uint16_t keyCode;
        uint64_t flags;
        bool handled;
        std::vector<int64_t> codes;
    };
    const Case cases[] = {
        { "Return", QVAAccessCodeEditor::kKeyCodeReturn, 0, true, { QVAAccessCodeEditor::kCodeOK } },
        { "keypad Enter", QVAAccessCodeEditor::kKeyCodeKeypadEnter, 0, true, { QVAAccessCodeEditor::kCodeOK } },
        { "Escape", QVAAccessCodeEditor::kKeyCodeEscape, 0, true, { QVAAccessCodeEditor::kCodeCancel } },
        // Caps lock and other flags below bit 16 do not count.
        { "Escape with a low flag", QVAAccessCodeEditor::kKeyCodeEscape, 0x100, true,
            { QVAAccessCodeEditor::kCodeCancel } },
        { "Command-Return", QVAAccessCodeEditor::kKeyCodeReturn, kCommandKeyFlag, false, {} },
        { "Shift-Escape", QVAAccessCodeEditor::kKeyCodeEscape, 1u << 17, false, {} },
        { "a letter", 0, 0, false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        sheets->codes.clear();
        EXPECT_EQ(editor->keyDown(c.keyCode, c.flags), c.handled);
        EXPECT_EQ(sheets->codes, c.codes);
    }
    // Escape in the field cancels; any other command is the field's.
    open();
    sheets->codes.clear();
    codeAgent->applied.clear();
    ASSERT_TRUE(driver.choosePopUpItem(kCodeEditor, "m_accessCodeModeButton", 1));
    EXPECT_FALSE(editor->doCommandBySelector(nullptr, str("moveLeft:")));
    EXPECT_TRUE(driver.pressKey(kCodeEditor, "m_accessCodeTextField", NUiKey::Escape));
    EXPECT_EQ(sheets->codes, std::vector<int64_t> { QVAAccessCodeEditor::kCodeCancel });
    EXPECT_TRUE(codeAgent->applied.empty());
}

// Run as an application-modal window, it stops the modal run with its code.
class ModalScript : public NObject {
    N_CLASS(ModalScript, NObject)
public:
    void press(QVAAccessCodeEditor* editor, int64_t which)
    {
        if (which == QVAAccessCodeEditor::kCodeOK)
            editor->okButtonAction(nullptr);
        else
            editor->cancelButtonAction(nullptr);
    }
};

TEST_F(AccessCodeEditorTest, EndsAModalRunWithItsCode)
{
    NSmartPtr<ModalScript> script = NMakeObject<ModalScript>();
    for (int64_t which : { QVAAccessCodeEditor::kCodeOK, QVAAccessCodeEditor::kCodeCancel }) {
        SCOPED_TRACE(which);
        codeAgent->applied.clear();
        QVAAccessCodeEditor::initWithAgent(codeAgent, true, editor);
        NPerformAfterDelay(NSelectorWithTarget::create(script.get(), &ModalScript::press, editor.get(), which), 0.01);
        EXPECT_EQ(NUiApplication::shared()->runModalForWindow(editor->window()), which);
        EXPECT_FALSE(editor->window()->isVisible());
        EXPECT_EQ(codeAgent->applied.size(), which == QVAAccessCodeEditor::kCodeOK ? 1u : 0u);
    }
}

} // namespace
