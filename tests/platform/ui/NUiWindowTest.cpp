#include "platform/ui/NUiWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/thread/NTimer.h"
#include "platform/ui/NUiAlert.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "tests/platform/ui/NUiTestSupport.h"

using uitest::str;

namespace {

// A window controller that answers should-close as told and records calls.
class WindowController : public NObject {
    N_CLASS(WindowController, NObject)
public:
    explicit WindowController(std::vector<std::string>* log)
        : m_log(log)
    {
    }
    bool shouldClose(NUiWindow*, NObject* sender)
    {
        m_log->push_back(sender ? "ask:user" : "ask:program");
        return m_allowClose;
    }
    void willClose(NUiWindow* window) { m_log->push_back("closing:" + window->identifier()->stdString()); }
    void sheetEnded(NUiWindow* sheet, int64_t code)
    {
        m_log->push_back("sheet:" + sheet->identifier()->stdString() + ":" + std::to_string(code));
    }
    // Stands for "the agent's state changed", delivered on a later turn.
    void stateChanged(int state) { m_log->push_back("state:" + std::to_string(state)); }
    void stop(NTimer*) { NUiApplication::shared()->stopModalWithCode(7); }

    std::vector<std::string>* m_log;
    bool m_allowClose = false;
};

NSmartPtr<NUiWindow> windowMake(const char* identifier)
{
    NSmartPtr<NUiWindow> window;
    NUiWindow::create(str(identifier), window);
    return window;
}

using NUiWindowTest = uitest::UiTest;

TEST_F(NUiWindowTest, ShouldCloseAsksWithOrWithoutSenderThenWillClose)
{
    std::vector<std::string> log;
    NSmartPtr<WindowController> controller = NMakeObject<WindowController>(&log);
    NSmartPtr<NUiWindow> window = windowMake("QVAConnectionsInformer");
    window->setController(controller);
    window->setShouldClose(NUiShouldClose::createWeak(controller.get(), &WindowController::shouldClose));
    window->willCloseList().addWeak(controller.get(), &WindowController::willClose);
    window->makeKeyAndOrderFront();

    NUiDriver driver;
    EXPECT_FALSE(driver.closeWindow("QVAConnectionsInformer")); // refused
    EXPECT_TRUE(window->isVisible());
    controller->m_allowClose = true;
    EXPECT_TRUE(window->performClose(nullptr));
    EXPECT_TRUE(window->isClosed());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(driver.window("QVAConnectionsInformer"), nullptr);
    EXPECT_FALSE(window->performClose(nullptr)); // closed once only
    EXPECT_EQ(log, (std::vector<std::string> { "ask:user", "ask:program", "closing:QVAConnectionsInformer" }));

    // Without the closable style a user cannot close it; a program can.
    log.clear();
    NSmartPtr<NUiWindow> fixed = windowMake("AskAuthDialog");
    fixed->setStyleMask(kNUiWindowTitled);
    fixed->makeKeyAndOrderFront();
    EXPECT_FALSE(fixed->performClose(fixed));
    EXPECT_TRUE(fixed->performClose(nullptr));

    // A controller that is gone has no objection: the window closes.
    NSmartPtr<WindowController> gone = NMakeObject<WindowController>(&log);
    NSmartPtr<NUiWindow> orphan = windowMake("GSEditor");
    orphan->setShouldClose(NUiShouldClose::createWeak(gone.get(), &WindowController::shouldClose));
    orphan->makeKeyAndOrderFront();
    gone = nullptr;
    EXPECT_TRUE(orphan->performClose(orphan));
}

TEST_F(NUiWindowTest, KeyWindowMiniaturiseAndReopen)
{
    NUiApplication* application = NUiApplication::shared();
    NSmartPtr<NUiWindow> main = windowMake("MainWindow");
    NSmartPtr<NUiWindow> informer = windowMake("QVAConnectionsInformer");
    informer->setLevel(kNUiWindowLevelFloating);
    main->makeKeyAndOrderFront();
    informer->orderFront();
    EXPECT_TRUE(main->isKey());
    EXPECT_FALSE(informer->isKey());
    informer->makeKeyAndOrderFront();
    EXPECT_FALSE(main->isKey());
    NSmartPtr<NUiWindow> key;
    application->keyWindow(key);
    EXPECT_EQ(key.get(), informer.get());
    EXPECT_EQ(application->windowCount(), 2u);

    informer->setStyleMask(kNUiWindowTitled | kNUiWindowClosable);
    EXPECT_FALSE(informer->miniaturize());
    EXPECT_TRUE(main->miniaturize());
    EXPECT_TRUE(main->isMiniaturized());
    EXPECT_FALSE(main->isVisible());
    informer->orderOut();

    // Nothing visible: reopening brings the miniaturised window back, unless
    // the callback keeps it.
    std::vector<std::string> log;
    NSmartPtr<WindowController> controller = NMakeObject<WindowController>(&log);
    EXPECT_TRUE(application->reopen());
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(main->isKey());

    application->setShouldHandleReopen(NUiShouldHandleReopen::createWeak(controller.get(),
        +[](WindowController* self, NUiApplication*, bool visible) -> bool {
            self->m_log->push_back(visible ? "reopen:visible" : "reopen:none");
            return false;
        }));
    EXPECT_FALSE(application->reopen());
    EXPECT_EQ(log, std::vector<std::string> { "reopen:visible" });
}

TEST_F(NUiWindowTest, SheetsEndWithTheirCodeAndWithTheirParent)
{
    std::vector<std::string> log;
    NSmartPtr<WindowController> controller = NMakeObject<WindowController>(&log);
    NSmartPtr<NUiWindow> settings = windowMake("SettingsEditor");
    NSmartPtr<NUiWindow> editor = windowMake("GSEditor");
    settings->makeKeyAndOrderFront();
    auto completion = [&] { return NUiSheetCompletion::createWeak(controller.get(), &WindowController::sheetEnded); };

    ASSERT_TRUE(settings->beginSheet(editor, completion()));
    EXPECT_EQ(editor->sheetParent(), settings.get());
    EXPECT_TRUE(editor->isVisible());
    NSmartPtr<NUiWindow> mainWindow;
    NUiApplication::shared()->mainWindow(mainWindow);
    EXPECT_EQ(mainWindow.get(), settings.get());
    NSmartPtr<NUiWindow> another = windowMake("Other");
    EXPECT_FALSE(settings->beginSheet(another, completion())); // one at a time
    EXPECT_FALSE(another->endSheet(editor, 1));                 // not its sheet

    EXPECT_TRUE(editor->sheetParent()->endSheet(editor, 1));
    EXPECT_EQ(editor->sheetParent(), nullptr);
    EXPECT_FALSE(editor->isVisible());

    // A sheet still attached when its parent closes ends with 0.
    ASSERT_TRUE(settings->beginSheet(editor, completion()));
    settings->close();
    EXPECT_EQ(log, (std::vector<std::string> { "sheet:GSEditor:1", "sheet:GSEditor:0" }));
}

TEST_F(NUiWindowTest, ModalWindowRunsTheLoopUntilStopped)
{
    std::vector<std::string> log;
    NSmartPtr<WindowController> controller = NMakeObject<WindowController>(&log);
    NSmartPtr<NUiWindow> editor = windowMake("QVAAccessCodeEditor");
    NSmartPtr<NTimer> timer;
    NTimer::scheduledTimer(NTimerCallback::create(controller.get(), &WindowController::stop), false, nullptr, 0.02,
        timer);
    EXPECT_EQ(NUiApplication::shared()->runModalForWindow(editor), 7);
    EXPECT_EQ(NUiApplication::shared()->modalWindow(), nullptr);

    // Closing the window ends its modal run too.
    NMainRunLoop::shared()->performAfterDelay(NSelectorWeak(editor.get(), &NUiWindow::close), 0.01);
    EXPECT_EQ(NUiApplication::shared()->runModalForWindow(editor), kNUiModalResponseAbort);
}

TEST_F(NUiWindowTest, QueuedCallToADestroyedControllerIsDropped)
{
    // The agent's lists reach a window controller on a later turn of the
    // main loop; a controller destroyed meanwhile gets nothing.
    std::vector<std::string> log;
    NSmartPtr<WindowController> stays = NMakeObject<WindowController>(&log);
    NSmartPtr<WindowController> goes = NMakeObject<WindowController>(&log);
    NSmartPtr<NUiWindow> window = windowMake("MainWindow");
    window->setController(goes);
    NSelectorList<void(int)> stateChanged;
    stateChanged.addWeak(stays.get(), &WindowController::stateChanged, nullptr);
    stateChanged.addWeak(goes.get(), &WindowController::stateChanged, nullptr);
    stateChanged.invoke(4);
    EXPECT_TRUE(log.empty());
    goes = nullptr;
    NSmartPtr<NObject> controller;
    window->controller(controller);
    EXPECT_FALSE(controller);
    NUiDriver driver;
    EXPECT_TRUE(driver.pumpUntil([&] { return !log.empty(); }, 1.0));
    driver.pumpFor(0.02);
    EXPECT_EQ(log, std::vector<std::string> { "state:4" });
}

} // namespace
