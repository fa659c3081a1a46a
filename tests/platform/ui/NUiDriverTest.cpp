#include "platform/ui/NUiDriver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiFormatter.h"
#include "platform/ui/NUiHTMLView.h"
#include "platform/ui/NUiImageView.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiListView.h"
#include "platform/ui/NUiPopUpButton.h"
#include "platform/ui/NUiProgressIndicator.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiToolbar.h"
#include "platform/ui/NUiWindow.h"
#include "tests/platform/ui/NUiTestSupport.h"

using uitest::str;
using uitest::text;

namespace {

// Accepts what a port field may hold: empty, or digits without a leading
// zero from 1 to 65535.
class DriverPortFormatter : public NUiFormatter {
    N_CLASS(DriverPortFormatter, NUiFormatter)
public:
    bool isPartialStringValid(NString* proposed) override
    {
        std::string value = proposed->stdString();
        if (value.empty())
            return true;
        if (value.size() > 5 || value[0] == '0')
            return false;
        for (char c : value) {
            if (c < '0' || c > '9')
                return false;
        }
        return std::stoi(value) <= 65535;
    }
};

// A controller as the windows' controllers are: it owns its window, fills it
// and records what the user did.
class DriverSettingsController : public NObject {
    N_CLASS(DriverSettingsController, NObject)
public:
    DriverSettingsController();
    void showWindow() { m_window->makeKeyAndOrderFront(); }

    void saveAction(NUiControl*) { m_events.push_back("save"); }
    void radioAction(NUiControl* sender) { m_events.push_back("radio:" + std::to_string(sender->tag())); }
    void switchAction(NUiControl* sender)
    {
        m_events.push_back("switch:" + std::to_string(NCast<NUiButton>(sender)->state()));
    }
    void popUpAction(NUiControl* sender)
    {
        m_events.push_back("popup:" + std::to_string(NCast<NUiPopUpButton>(sender)->selectedTag()));
    }
    void toolbarAction(NUiControl* sender)
    {
        NSmartPtr<NString> selected;
        NCast<NUiToolbar>(sender)->selectedItemIdentifier(selected);
        m_events.push_back("pane:" + text(selected));
    }
    void disconnectAction(NUiControl* sender) { m_events.push_back("disconnect:" + std::to_string(sender->tag())); }
    void portChanged(NUiTextField* field)
    {
        NSmartPtr<NString> value;
        field->stringValue(value);
        m_events.push_back("changed:" + text(value));
    }
    void portEntered(NUiControl*) { m_events.push_back("entered"); }
    bool portCommand(NUiTextField*, NString* command)
    {
        if (!command->isEqual(NSTR(kNUiCommandCancelOperation)))
            return false;
        m_events.push_back("cancel");
        return true;
    }

    NSmartPtr<NUiWindow> m_window;
    std::vector<std::string> m_events;
};

template<typename T>
void driverAdd(NUiWindow* window, const NSmartPtr<T>& control)
{
    window->addControl(control);
}

DriverSettingsController::DriverSettingsController()
{
    NUiWindow::create(str("SettingsEditor"), m_window);
    m_window->setTitle(str("Settings"));
    m_window->setController(this);

    NSmartPtr<NUiLabel> label;
    NUiLabel::create(str("m_statusLabel"), label);
    label->setStringValue(str("Ready"));
    driverAdd(m_window, label);

    NSmartPtr<NUiTextField> port;
    NUiTextField::create(str("m_proxyPortField"), NUiTextField::Style::Plain, port);
    port->setPlaceholder(str("8080"));
    port->setFormatter(NMakeObject<DriverPortFormatter>());
    port->setTextDidChange(NUiTextDidChange::createWeak(this, &DriverSettingsController::portChanged));
    port->setDoCommand(NUiDoCommand::createWeak(this, &DriverSettingsController::portCommand));
    port->setAction(NUiAction::createWeak(this, &DriverSettingsController::portEntered));
    driverAdd(m_window, port);

    NSmartPtr<NUiTextField> password;
    NUiTextField::create(str("m_proxyPasswordField"), NUiTextField::Style::Secure, password);
    driverAdd(m_window, password);

    NSmartPtr<NUiButton> save;
    NUiButton::create(str("m_saveButton"), NUiButton::Type::Push, save);
    save->setTitle(str("Save"));
    save->setEnabled(false);
    save->setAction(NUiAction::createWeak(this, &DriverSettingsController::saveAction));
    driverAdd(m_window, save);

    const char* radios[] = { "m_noProxyRadio", "m_systemProxyRadio", "m_customProxyRadio" };
    for (int i = 0; i < 3; ++i) {
        NSmartPtr<NUiButton> radio;
        NUiButton::create(str(radios[i]), NUiButton::Type::Radio, radio);
        radio->setTag(i);
        radio->setGroup(str("proxy"));
        radio->setState(i == 0 ? kNUiStateOn : kNUiStateOff);
        radio->setAction(NUiAction::createWeak(this, &DriverSettingsController::radioAction));
        driverAdd(m_window, radio);
    }
    // A radio button of another group, which the proxy radios leave alone.
    NSmartPtr<NUiButton> other;
    NUiButton::create(str("m_expiryRadio"), NUiButton::Type::Radio, other);
    other->setGroup(str("expiry"));
    other->setTag(7);
    other->setState(kNUiStateOn);
    driverAdd(m_window, other);

    NSmartPtr<NUiButton> toggle;
    NUiButton::create(str("m_doNotShowSwitch"), NUiButton::Type::Switch, toggle);
    toggle->setAction(NUiAction::createWeak(this, &DriverSettingsController::switchAction));
    driverAdd(m_window, toggle);

    NSmartPtr<NUiButton> copy;
    NUiButton::create(str("m_accessCodeCopyButton"), NUiButton::Type::Image, copy);
    copy->setImageName(str("copy"));
    copy->setToolTip(str("Copy"));
    copy->setAccessibilityDescription(str("Copy access code"));
    copy->setHidden(true);
    copy->setAction(NUiAction::createWeak(this, &DriverSettingsController::saveAction));
    driverAdd(m_window, copy);

    NSmartPtr<NUiPopUpButton> popUp;
    NUiPopUpButton::create(str("m_expirationPopUp"), popUp);
    popUp->addItem(str("1 hour"), 3600);
    popUp->addItem(str("1 day"), 86400);
    popUp->setAction(NUiAction::createWeak(this, &DriverSettingsController::popUpAction));
    driverAdd(m_window, popUp);

    NSmartPtr<NUiImageView> image;
    NUiImageView::create(str("m_bannerView"), image);
    image->setImageName(str("Banner"));
    driverAdd(m_window, image);

    NSmartPtr<NUiProgressIndicator> progress;
    NUiProgressIndicator::create(str("m_progress"), progress);
    progress->setDoubleValue(140); // kept at 100
    driverAdd(m_window, progress);

    NSmartPtr<NUiListView> list;
    NUiListView::create(str("m_clientList"), list);
    list->setRowHeight(59);
    for (int i = 1; i <= 3; ++i) {
        NSmartPtr<NUiListRow> row;
        NUiListRow::create(str(("session-" + std::to_string(i)).c_str()), row);
        NSmartPtr<NUiLabel> name;
        NUiLabel::create(str("nameLabel"), name);
        name->setStringValue(str(("viewer " + std::to_string(i)).c_str()));
        row->addControl(name);
        NSmartPtr<NUiButton> disconnect;
        NUiButton::create(str("disconnectButton"), NUiButton::Type::Image, disconnect);
        disconnect->setTag(i);
        disconnect->setAction(NUiAction::createWeak(this, &DriverSettingsController::disconnectAction));
        row->addControl(disconnect);
        list->insertRow(row, -1);
    }
    driverAdd(m_window, list);

    NSmartPtr<NUiToolbar> toolbar;
    NUiToolbar::create(str("toolbar"), toolbar);
    toolbar->addItem(str("accessCode"), str("Access code"));
    toolbar->addItem(str("proxy"), str("Proxy"));
    toolbar->setSelectedItemIdentifier(str("accessCode"));
    toolbar->setAction(NUiAction::createWeak(this, &DriverSettingsController::toolbarAction));
    driverAdd(m_window, toolbar);

    NSmartPtr<NUiHTMLView> notes;
    NUiHTMLView::create(str("m_releaseNotes"), notes);
    notes->setHTML(str("<h1>What&#39;s new</h1><p>Faster <b>screens</b>.</p><a href=\"https://zu.invalid/n\">more</a>"));
    driverAdd(m_window, notes);
}

using NUiDriverTest = uitest::UiTest;

TEST_F(NUiDriverTest, DrivesAScriptedWindowWithEveryControlKind)
{
    NSmartPtr<DriverSettingsController> controller = NMakeObject<DriverSettingsController>();
    controller->showWindow();
    NUiDriver driver;
    NUiWindow* window = driver.window("SettingsEditor");
    ASSERT_EQ(window, controller->m_window.get());
    EXPECT_TRUE(window->isKey());

    // The port field takes digits only: the letter and the sixth digit are
    // refused keystroke by keystroke, the others stay.
    EXPECT_FALSE(driver.type("SettingsEditor", "m_proxyPortField", "80a8"));
    EXPECT_FALSE(driver.type("SettingsEditor", "m_proxyPortField", "00"));
    EXPECT_TRUE(driver.replaceText("SettingsEditor", "m_proxyPortField", "65535"));
    EXPECT_FALSE(driver.type("SettingsEditor", "m_proxyPortField", "1"));
    auto* port = driver.controlAs<NUiTextField>("SettingsEditor", "m_proxyPortField");
    EXPECT_EQ(port->intValue(), 65535);
    EXPECT_TRUE(driver.pressKey("SettingsEditor", "m_proxyPortField", NUiKey::Escape));
    EXPECT_TRUE(driver.pressKey("SettingsEditor", "m_proxyPortField", NUiKey::Return));
    EXPECT_TRUE(driver.type("SettingsEditor", "m_proxyPasswordField", "s3cret"));

    // A click on the disabled button does nothing; enabled, it acts. A hidden
    // button takes no click either.
    EXPECT_FALSE(driver.click("SettingsEditor", "m_saveButton"));
    driver.controlAs<NUiButton>("SettingsEditor", "m_saveButton")->setEnabled(true);
    EXPECT_TRUE(driver.click("SettingsEditor", "m_saveButton"));
    EXPECT_FALSE(driver.click("SettingsEditor", "m_accessCodeCopyButton"));
    EXPECT_FALSE(driver.click("SettingsEditor", "m_noSuchButton"));

    // Radio buttons act as a group, found by tag.
    EXPECT_TRUE(driver.click("SettingsEditor", "m_customProxyRadio"));
    EXPECT_EQ(window->selectedRadioTag(str("proxy")), 2);
    EXPECT_EQ(driver.controlAs<NUiButton>("SettingsEditor", "m_noProxyRadio")->state(), kNUiStateOff);
    EXPECT_EQ(driver.controlAs<NUiButton>("SettingsEditor", "m_expiryRadio")->state(), kNUiStateOn);
    EXPECT_TRUE(window->selectRadioWithTag(str("proxy"), 1));
    EXPECT_EQ(window->selectedRadioTag(str("proxy")), 1);
    EXPECT_FALSE(window->selectRadioWithTag(str("proxy"), 9));

    EXPECT_TRUE(driver.click("SettingsEditor", "m_doNotShowSwitch"));
    EXPECT_TRUE(driver.click("SettingsEditor", "m_doNotShowSwitch"));
    EXPECT_TRUE(driver.choosePopUpItem("SettingsEditor", "m_expirationPopUp", 86400));
    EXPECT_FALSE(driver.choosePopUpItem("SettingsEditor", "m_expirationPopUp", 5));
    EXPECT_TRUE(driver.clickToolbarItem("SettingsEditor", "toolbar", "proxy"));
    EXPECT_FALSE(driver.clickToolbarItem("SettingsEditor", "toolbar", "nothing"));
    EXPECT_TRUE(driver.click("SettingsEditor", "m_clientList/session-2/disconnectButton"));
    EXPECT_FALSE(driver.click("SettingsEditor", "m_clientList/session-9/disconnectButton"));

    // "00" after "808": the first zero is taken, the second would pass 65535.
    const std::vector<std::string> expected { "changed:8", "changed:80", "changed:808", "changed:8080", "changed:", "changed:6",
        "changed:65", "changed:655", "changed:6553", "changed:65535", "cancel", "entered", "save", "radio:2",
        "switch:1", "switch:0", "popup:86400", "pane:proxy", "disconnect:2" };
    EXPECT_EQ(controller->m_events, expected);

    // The snapshot shows every window and control, secrets as bullets.
    NSmartPtr<NMutableDictionary> snapshot;
    driver.snapshot(snapshot);
    NSmartPtr<NArray> windows;
    snapshot->getArray(str("windows"), windows);
    ASSERT_EQ(windows->count(), 1u);
    NDictionary* shown = NCast<NDictionary>(windows->objectAtIndexNoRetain(0));
    EXPECT_EQ(uitest::stringAt(shown, "id"), "SettingsEditor");
    EXPECT_EQ(uitest::stringAt(shown, "title"), "Settings");
    NSmartPtr<NArray> controls;
    shown->getArray(str("controls"), controls);
    ASSERT_EQ(controls->count(), 16u);
    std::vector<std::string> kinds;
    std::string password;
    std::string notesText;
    int64_t progressValue = -1;
    int64_t contentHeight = -1;
    for (uint64_t i = 0; i < controls->count(); ++i) {
        NDictionary* control = NCast<NDictionary>(controls->objectAtIndexNoRetain(i));
        kinds.push_back(uitest::stringAt(control, "kind"));
        std::string id = uitest::stringAt(control, "id");
        if (id == "m_proxyPasswordField")
            password = uitest::stringAt(control, "stringValue");
        if (id == "m_releaseNotes")
            notesText = uitest::stringAt(control, "text");
        if (id == "m_progress")
            progressValue = uitest::numberAt(control, "value");
        if (id == "m_clientList")
            contentHeight = uitest::numberAt(control, "contentHeight");
        if (id == "m_accessCodeCopyButton")
            EXPECT_EQ(uitest::stringAt(control, "accessibilityDescription"), "Copy access code");
    }
    EXPECT_EQ(kinds, (std::vector<std::string> { "label", "textField", "textField", "button", "button", "button",
                         "button", "button", "button", "button", "popUpButton", "imageView", "progressIndicator",
                         "list", "toolbar", "htmlView" }));
    EXPECT_EQ(password, "\u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(progressValue, 100);
    EXPECT_EQ(contentHeight, 177);
    EXPECT_EQ(notesText, "What's new\nFaster screens.\nmore");
}

} // namespace
