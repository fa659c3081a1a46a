#include "platform/ui/NUiAlert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/thread/NTimer.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiWindow.h"
#include "tests/platform/ui/NUiTestSupport.h"

using uitest::str;
using uitest::text;

namespace {

class AlertTicker : public NObject {
    N_CLASS(AlertTicker, NObject)
public:
    void tick(NTimer*) { ++m_ticks; }
    void sheetEnded(NUiAlert* alert, int64_t code)
    {
        m_codes.push_back(code);
        m_showingAtCompletion = alert->isShowing();
    }
    int m_ticks = 0;
    std::vector<int64_t> m_codes;
    bool m_showingAtCompletion = true;
};

NSmartPtr<NUiAlert> alertClassic(const char* defaultButton, const char* alternate, const char* other)
{
    NSmartPtr<NUiAlert> alert;
    NUiAlert::createClassic(str("Active connections"), defaultButton ? str(defaultButton).get() : nullptr,
        alternate ? str(alternate).get() : nullptr, other ? str(other).get() : nullptr, str("Continue?"), alert);
    return alert;
}

using NUiAlertTest = uitest::UiTest;

TEST_F(NUiAlertTest, ClassicButtonsAnswerOneZeroMinusOne)
{
    struct Case {
        const char* defaultButton;
        const char* alternate;
        const char* other;
        std::vector<std::string> titles;
        std::vector<int64_t> codes;
    };
    const Case cases[] = {
        { "Disconnect all", "Cancel", "Later", { "Disconnect all", "Cancel", "Later" }, { 1, 0, -1 } },
        { "Quit", "", "", { "Quit" }, { 1 } },
        { nullptr, nullptr, "Other", { "OK", "Other" }, { 1, -1 } },
        { "", "Cancel", nullptr, { "OK", "Cancel" }, { 1, 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.titles[0]);
        NSmartPtr<NUiAlert> alert = alertClassic(c.defaultButton, c.alternate, c.other);
        ASSERT_EQ(alert->buttonCount(), c.titles.size());
        for (uint64_t i = 0; i < alert->buttonCount(); ++i) {
            NSmartPtr<NString> title;
            alert->buttonTitle(i, title);
            EXPECT_EQ(text(title), c.titles[i]);
            EXPECT_EQ(alert->buttonCode(i), c.codes[i]);
        }
        // Each button, clicked in a modal run, gives its code.
        for (uint64_t i = 0; i < c.titles.size(); ++i) {
            NUiApplication::shared()->setInteractive(true);
            NUiApplication::shared()->setAlertResponder([&](NUiAlert* shown) -> std::optional<NUiAlertAnswer> {
                EXPECT_EQ(shown, alert.get());
                NMainRunLoop::shared()->performAfterDelay(
                    NSelectorWeak(shown, &NUiAlert::clickButton, str(c.titles[i].c_str())), 0);
                return std::nullopt;
            });
            EXPECT_EQ(alert->runModal(), c.codes[i]);
            EXPECT_FALSE(alert->isShowing());
        }
    }
    NSmartPtr<NUiAlert> list;
    NUiAlert::create(list);
    EXPECT_EQ(list->addButton(str("Open System preferences")), kNUiAlertFirstButtonReturn);
    EXPECT_EQ(list->addButton(str("Cancel")), kNUiAlertFirstButtonReturn + 1);
    NSmartPtr<NUiAlert> classic = alertClassic("OK", nullptr, nullptr);
    EXPECT_EQ(classic->addButton(str("More")), 0);
    EXPECT_EQ(classic->buttonCount(), 1u);
}

TEST_F(NUiAlertTest, ModalRunAnsweredByTheHookWhileATimerFires)
{
    NSmartPtr<AlertTicker> ticker = NMakeObject<AlertTicker>();
    NSmartPtr<NTimer> timer;
    NTimer::scheduledTimer(NTimerCallback::create(ticker.get(), &AlertTicker::tick), true, nullptr, 0.005, timer);
    int ticksWhenShown = -1;
    NUiApplication::shared()->setAlertResponder([&](NUiAlert* alert) -> std::optional<NUiAlertAnswer> {
        ticksWhenShown = ticker->m_ticks;
        NSmartPtr<NString> message;
        alert->messageText(message);
        EXPECT_EQ(text(message), "Active connections");
        return NUiAlertAnswer { kNUiAlertAlternateReturn, 0.06 };
    });
    NSmartPtr<NUiAlert> alert = alertClassic("Disconnect all", "Cancel", nullptr);
    int64_t answer = alert->runModal();
    timer->invalidate();
    EXPECT_EQ(answer, kNUiAlertAlternateReturn);
    // The nested loop kept the timer firing while the alert waited.
    EXPECT_GE(ticker->m_ticks - ticksWhenShown, 3);
    EXPECT_EQ(NUiApplication::shared()->alertCount(), 0u);
}

TEST_F(NUiAlertTest, UnattendedRunsAnswerTheDefaultOrCancelForADisconnectQuestion)
{
    NUiApplication* application = NUiApplication::shared();
    ASSERT_FALSE(application->isInteractive());
    NSmartPtr<NUiAlert> startUp = alertClassic("Start", "Quit", nullptr);
    EXPECT_EQ(startUp->runModal(), kNUiAlertDefaultReturn);

    NSmartPtr<NUiAlert> disconnect = alertClassic("Disconnect all", "Cancel", nullptr);
    disconnect->setDisconnectQuestion();
    EXPECT_EQ(disconnect->runModal(), kNUiAlertAlternateReturn);

    NSmartPtr<NUiAlert> list;
    NUiAlert::create(list);
    list->addButton(str("Disconnect"));
    list->addButton(str("Cancel"));
    EXPECT_EQ(list->runModal(), kNUiAlertFirstButtonReturn);
    list->setDisconnectQuestion();
    EXPECT_EQ(list->runModal(), kNUiAlertFirstButtonReturn + 1);

    // Scripted answers come first, in order, then the responder.
    NUiDriver driver;
    driver.answerNextAlert(kNUiAlertOtherReturn);
    application->setAlertResponder([](NUiAlert*) { return NUiAlertAnswer { kNUiAlertAlternateReturn, 0 }; });
    NSmartPtr<NUiAlert> scripted = alertClassic("A", "B", "C");
    EXPECT_EQ(scripted->runModal(), kNUiAlertOtherReturn);
    EXPECT_EQ(scripted->runModal(), kNUiAlertAlternateReturn);

    // An answer that is no button of the alert is refused.
    application->setAlertResponder(nullptr);
    application->setInteractive(true);
    driver.answerNextAlert(42);
    NSmartPtr<NUiAlert> strict = alertClassic("OK", nullptr, nullptr);
    NMainRunLoop::shared()->performAfterDelay(NSelectorWeak(strict.get(), &NUiAlert::answerWithCode, int64_t(1)), 0.05);
    EXPECT_EQ(strict->runModal(), kNUiAlertDefaultReturn);
}

TEST_F(NUiAlertTest, TerminationEndsAModalAlertUnanswered)
{
    NUiApplication* application = NUiApplication::shared();
    application->setInteractive(true);
    application->setAlertResponder([](NUiAlert*) -> std::optional<NUiAlertAnswer> {
        NMainRunLoop::shared()->performAfterDelay(
            NSelectorWeak(NUiApplication::shared(), &NUiApplication::terminate, static_cast<NObject*>(nullptr)), 0.01);
        return std::nullopt;
    });
    NSmartPtr<NUiAlert> alert = alertClassic("OK", "Cancel", nullptr);
    EXPECT_EQ(alert->runModal(), kNUiModalResponseAbort);
    EXPECT_TRUE(application->isTerminated());
    EXPECT_FALSE(alert->isShowing());
    EXPECT_EQ(application->alertCount(), 0u);
}

TEST_F(NUiAlertTest, SheetCompletionGetsTheCodeAndOneSheetPerWindow)
{
    NUiApplication* application = NUiApplication::shared();
    application->setInteractive(true);
    NSmartPtr<NUiWindow> window;
    NUiWindow::create(str("PermissionsDialog"), window);
    window->makeKeyAndOrderFront();
    NSmartPtr<AlertTicker> owner = NMakeObject<AlertTicker>();

    NSmartPtr<NUiAlert> alert;
    NUiAlert::create(alert);
    alert->setStyle(NUiAlert::Style::Informational);
    alert->setMessageText(str("Not working?"));
    alert->addButton(str("Open System preferences"));
    ASSERT_TRUE(alert->beginSheetModalForWindow(window,
        NUiAlertCompletion::createWeak(owner.get(), &AlertTicker::sheetEnded)));
    EXPECT_EQ(alert->sheetWindow(), window.get());
    EXPECT_TRUE(application->hasSheetOn(window));

    NSmartPtr<NUiAlert> second;
    NUiAlert::create(second);
    EXPECT_FALSE(second->beginSheetModalForWindow(window, nullptr));
    NSmartPtr<NUiWindow> editor;
    NUiWindow::create(str("GSEditor"), editor);
    EXPECT_FALSE(window->beginSheet(editor, nullptr)); // the alert is the window's sheet

    NUiDriver driver;
    EXPECT_EQ(driver.currentAlert(), alert.get());
    EXPECT_FALSE(driver.clickAlertButton("Cancel"));
    EXPECT_TRUE(driver.clickAlertButton("Open System preferences"));
    EXPECT_EQ(owner->m_codes, std::vector<int64_t> { kNUiAlertFirstButtonReturn });
    EXPECT_FALSE(owner->m_showingAtCompletion);
    EXPECT_FALSE(alert->answerWithCode(kNUiAlertFirstButtonReturn)); // answered once only
    EXPECT_EQ(owner->m_codes.size(), 1u);
}

TEST_F(NUiAlertTest, SnapshotListsTheShowingAlert)
{
    NUiApplication* application = NUiApplication::shared();
    application->setInteractive(true);
    NSmartPtr<NUiAlert> alert = alertClassic("Disconnect", "Cancel", nullptr);
    NSmartPtr<NMutableDictionary> seen;
    NUiDriver driver;
    application->setAlertResponder([&](NUiAlert*) -> std::optional<NUiAlertAnswer> {
        driver.snapshot(seen);
        return NUiAlertAnswer { kNUiAlertDefaultReturn, 0 };
    });
    EXPECT_EQ(alert->runModal(), kNUiAlertDefaultReturn);
    ASSERT_TRUE(seen);
    NSmartPtr<NArray> alerts;
    seen->getArray(str("alerts"), alerts);
    ASSERT_EQ(alerts->count(), 1u);
    NDictionary* shown = NCast<NDictionary>(alerts->objectAtIndexNoRetain(0));
    EXPECT_EQ(uitest::stringAt(shown, "message"), "Active connections");
    EXPECT_EQ(uitest::stringAt(shown, "informative"), "Continue?");
    NSmartPtr<NArray> buttons;
    shown->getArray(str("buttons"), buttons);
    EXPECT_EQ(buttons->count(), 2u);
}

} // namespace
